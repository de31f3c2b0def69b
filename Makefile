# The two set-up commands are `make run` and `make test`; both install what
# they need first.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: deps configure build test unit run bench fuzz asan tsan format tidy clean package

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Every test: the pure ones directly, the server-backed ones in one sandbox
# with the local stack up.
test: build
	@cd $(BUILD) && ctest -LE server --output-on-failure

unit: build
	@cd $(BUILD) && ctest -LE 'server|sandbox' --output-on-failure

# The service and a small simulated fleet against a local broker, database and
# mail catcher with sample devices; Ctrl-C stops everything. Builds only what
# it runs.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tarnvale tarnvale-devsim tarnvalectl tarnvale-share-guard
	@TARNVALE_SHARE_GUARD=$(abspath $(BUILD))/src/share_guard/tarnvale_share_guard.so \
	  scripts/sandbox scripts/stack run --seed deploy/sample-devices.sql \
	  --device-accounts "A7 B3 G2 $$(seq -f 'sim-%05g' 1 50)" -- scripts/demo $(BUILD)

# The Debian package (build/tarnvale_<version>_<arch>.deb), installing under /usr.
package: CMAKE_FLAGS += -DCMAKE_INSTALL_PREFIX=/usr
package: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tarnvale tarnvalectl tarnvale-share-guard tarnvale_man_page
	@cd $(BUILD) && cpack

bench: build
	@scripts/sandbox scripts/stack run -- scripts/run-benchmarks $(BUILD)

# Every test under the sanitizers; fails on any report, the service's own
# included (scripts/sanitize).
asan: deps
	@JOBS=$(JOBS) scripts/sanitize asan

tsan: deps
	@JOBS=$(JOBS) scripts/sanitize tsan

format:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

tidy: configure
	@find src -name '*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	@rm -rf build build-asan build-tsan build-fuzz

# Each fuzz target for FUZZ_SECONDS (clang, libFuzzer).
FUZZ_SECONDS ?= 30
fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)
