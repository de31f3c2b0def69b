// Each store operation against the stack's MariaDB, next to the same
// statements issued directly through Connector/C (prepared once, one
// connection, no locks). Rates are per wall-clock second: the time is spent
// waiting for the server, not on this process's CPU. Run inside the sandbox with the stack up:
//   scripts/sandbox scripts/stack run -- build/bench/store/store_bench
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "common/bare_client.h"
#include "db/database.h"
#include "model/documents.h"
#include "store/db.h"
#include "store/device_store.h"
#include "store/digest.h"

namespace tarnvale::bench {
namespace {

using nlohmann::json;

const std::string kDevId = "BENCH-1";
const std::array<std::uint8_t, 16> kUuid{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                         0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};

// A forwarding table of a realistic size (about 2 KB).
std::string fibDocument(int version) {
  json routes = json::array();
  for (int i = 0; i < 40; ++i) {
    routes.push_back({{"dst", "10." + std::to_string(i) + ".0.0/16"}, {"via", "192.168.1.1"}, {"v", version}});
  }
  return json{{"routes", routes}}.dump();
}

// Opens the store's pool and lays out one device and its boot row.
struct Setup {
  db::Pool pool{systemClock()};
  store::DeviceStore store{pool, {}, systemClock()};
  // The same store with configuration history on: a row per changed document.
  store::DeviceStore historyStore{pool, store::HistoryRecording{true}, systemClock()};
  Setup() {
    BareClient admin;
    if (!admin.ok()) {
      error = "cannot connect: run inside scripts/stack run";
      return;
    }
    db::Settings settings;
    settings.user = std::getenv("TARNVALE_TEST_DB_USER");
    settings.password = std::getenv("TARNVALE_TEST_DB_PASS");
    settings.host = "127.0.0.1";
    settings.port = 3306;
    settings.database = "test";
    if (auto err = db::Open(pool, settings)) {
      error = err->text();
      return;
    }
    const bool ok = admin.exec("DELETE FROM devices WHERE dev_id = 'BENCH-1'") &&
                    admin.exec("DELETE FROM config_history WHERE dev_id = 'BENCH-1'") &&
                    admin.exec("DELETE FROM boot_msgs WHERE dev_id = 'BENCH-1'") &&
                    admin.exec(
                        "INSERT INTO devices (dev_id, apply_from, s_name, kel, nat, firewall) VALUES "
                        "('BENCH-1', 'cloud', 'bench', '{\"k\": 1}', '[]', '{\"rules\": []}')") &&
                    admin.exec(
                        "INSERT INTO boot_msgs (dev_id, uuid, updated_at) VALUES "
                        "('BENCH-1', '00000000000000000000000000000000', NOW(3))");
    if (!ok) error = mysql_error(admin.handle());
  }
  std::string error;
};

Setup& setup() {
  static Setup s;
  return s;
}

#define REQUIRE_SETUP(state)                      \
  if (!setup().error.empty()) {                   \
    (state).SkipWithError(setup().error.c_str()); \
    return;                                       \
  }

void finish(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

// ---- the store -------------------------------------------------------------

void BM_Store_GetDeviceByDevId(benchmark::State& state) {
  REQUIRE_SETUP(state);
  for (auto _ : state) {
    auto r = setup().store.GetDeviceByDevId(kDevId);
    if (r.error) state.SkipWithError(r.error->text().c_str());
    benchmark::DoNotOptimize(r);
  }
  finish(state);
}

void BM_Store_GetApplyFromByDevId(benchmark::State& state) {
  REQUIRE_SETUP(state);
  for (auto _ : state) {
    auto r = setup().store.GetApplyFromByDevId(kDevId);
    if (r.error) state.SkipWithError(r.error->text().c_str());
    benchmark::DoNotOptimize(r);
  }
  finish(state);
}

void BM_Store_GetUuidByDevId(benchmark::State& state) {
  REQUIRE_SETUP(state);
  for (auto _ : state) {
    auto r = setup().store.GetUuidByDevId(kDevId);
    if (r.error) state.SkipWithError(r.error->text().c_str());
    benchmark::DoNotOptimize(r);
  }
  finish(state);
}

void BM_Store_SaveUuidByDevId(benchmark::State& state) {
  REQUIRE_SETUP(state);
  auto uuid = kUuid;
  for (auto _ : state) {
    ++uuid[15];  // a new boot: the row changes
    if (auto err = setup().store.SaveUuidByDevId(uuid, kDevId)) state.SkipWithError(err->text().c_str());
  }
  finish(state);
}

// A boot's store work in one call (one round trip) against the two calls
// above. Each boot brings a new UUID, as a rebooting device does: the row
// changes every time.
void BM_Store_GetApplyFromAndSaveUuidByDevId(benchmark::State& state) {
  REQUIRE_SETUP(state);
  auto uuid = kUuid;
  for (auto _ : state) {
    ++uuid[15];
    auto r = setup().store.GetApplyFromAndSaveUuidByDevId(uuid, kDevId);
    if (r.error) state.SkipWithError(r.error->text().c_str());
    benchmark::DoNotOptimize(r);
  }
  finish(state);
}

void BM_Store_UpdateConfigsByDevID(benchmark::State& state) {
  REQUIRE_SETUP(state);
  int version = 0;
  for (auto _ : state) {
    const std::map<std::string, json> configs{{"fib.json", json(fibDocument(++version))}};
    if (auto err = setup().store.UpdateConfigsByDevID(kDevId, configs)) state.SkipWithError(err->text().c_str());
  }
  finish(state);
}

// Configuration history on: every report changes fib.json, so each one
// writes a history row (the dearest case), and an unchanged report writes
// none (the common case: devices report what they already reported). The
// history-off counterparts are BM_Store_UpdateConfigsByDevID and _Unchanged.
void BM_Store_UpdateConfigsByDevID_HistoryOn(benchmark::State& state) {
  REQUIRE_SETUP(state);
  int version = 0;
  for (auto _ : state) {
    const std::map<std::string, json> configs{{"fib.json", json(fibDocument(++version))}};
    if (auto err = setup().historyStore.UpdateConfigsByDevID(kDevId, configs)) {
      state.SkipWithError(err->text().c_str());
    }
  }
  finish(state);
}

void BM_Store_UpdateConfigsByDevID_Unchanged(benchmark::State& state) {
  REQUIRE_SETUP(state);
  const std::map<std::string, json> configs{{"fib.json", json(fibDocument(0))}};
  for (auto _ : state) {
    if (auto err = setup().store.UpdateConfigsByDevID(kDevId, configs)) state.SkipWithError(err->text().c_str());
  }
  finish(state);
}

void BM_Store_UpdateConfigsByDevID_HistoryOnUnchanged(benchmark::State& state) {
  REQUIRE_SETUP(state);
  const std::map<std::string, json> configs{{"fib.json", json(fibDocument(0))}};
  for (auto _ : state) {
    if (auto err = setup().historyStore.UpdateConfigsByDevID(kDevId, configs)) {
      state.SkipWithError(err->text().c_str());
    }
  }
  finish(state);
}

// History on against off under the same load: each iteration writes a new
// fib.json once through each store, timing the two separately, so that a
// busy machine slows both alike. Counters: writes per second of each, and
// on_vs_off = (rate with history on) / (rate with history off).
void BM_Store_UpdateConfigs_HistoryOnVsOff(benchmark::State& state) {
  REQUIRE_SETUP(state);
  using Clock = std::chrono::steady_clock;
  Clock::duration off{}, on{};
  int version = 1'000'000;
  for (auto _ : state) {
    const std::map<std::string, json> a{{"fib.json", json(fibDocument(++version))}};
    const std::map<std::string, json> b{{"fib.json", json(fibDocument(++version))}};
    // Alternate which goes first, so that neither always follows the other.
    const bool onFirst = version % 4 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool history = (turn == 0) == onFirst;
      const auto start = Clock::now();
      // Argument 1 calibrates: history off on both sides should give 1.0.
      auto& store = history && state.range(0) == 0 ? setup().historyStore : setup().store;
      auto err = store.UpdateConfigsByDevID(kDevId, turn == 0 ? a : b);
      (history ? on : off) += Clock::now() - start;
      if (err) state.SkipWithError(err->text().c_str());
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double offSeconds = std::chrono::duration<double>(off).count();
  const double onSeconds = std::chrono::duration<double>(on).count();
  if (offSeconds > 0 && onSeconds > 0) {
    state.counters["off_per_s"] = n / offSeconds;
    state.counters["on_per_s"] = n / onSeconds;
    state.counters["on_vs_off"] = offSeconds / onSeconds;
  }
}

// ---- the same statements, bare ------------------------------------------------

void BM_Bare_SelectDevice(benchmark::State& state) {
  REQUIRE_SETUP(state);
  BareClient c;
  BareStatement select(c.handle(), "SELECT * FROM devices WHERE dev_id = ? ORDER BY id LIMIT 1");
  for (auto _ : state) {
    if (!select.run({kDevId}) || select.row().empty()) state.SkipWithError("select failed");
  }
  finish(state);
}

void BM_Bare_SelectApplyFrom(benchmark::State& state) {
  REQUIRE_SETUP(state);
  BareClient c;
  BareStatement select(c.handle(), "SELECT dev_id, apply_from FROM devices WHERE dev_id = ? ORDER BY id LIMIT 1");
  for (auto _ : state) {
    if (!select.run({kDevId}) || select.row().empty()) state.SkipWithError("select failed");
  }
  finish(state);
}

void BM_Bare_SelectBootMsg(benchmark::State& state) {
  REQUIRE_SETUP(state);
  BareClient c;
  BareStatement select(c.handle(), "SELECT * FROM boot_msgs WHERE dev_id = ? ORDER BY dev_id LIMIT 1");
  for (auto _ : state) {
    if (!select.run({kDevId}) || select.row().empty()) state.SkipWithError("select failed");
  }
  finish(state);
}

void BM_Bare_SaveUuid(benchmark::State& state) {
  REQUIRE_SETUP(state);
  BareClient c;
  BareStatement select(c.handle(), "SELECT * FROM boot_msgs WHERE dev_id = ? ORDER BY dev_id LIMIT 1");
  BareStatement update(c.handle(), "UPDATE boot_msgs SET uuid = ?, updated_at = ? WHERE dev_id = ?");
  for (auto _ : state) {
    if (!select.run({kDevId}) || !update.run({"123456789abcdef00fedcba987654321", "2024-01-01 00:00:00.000", kDevId})) {
      state.SkipWithError("save failed");
    }
  }
  finish(state);
}

void BM_Bare_UpdateConfigs(benchmark::State& state) {
  REQUIRE_SETUP(state);
  BareClient c;
  BareStatement update(c.handle(), "UPDATE devices SET `fib` = ? WHERE dev_id = ?");
  BareStatement reread(c.handle(), "SELECT * FROM devices WHERE dev_id = ? ORDER BY id LIMIT 1 FOR UPDATE");
  BareStatement digests(c.handle(),
                        "UPDATE devices SET `kel_md5` = ?, `kelmdm_md5` = ?, `kelnet_md5` = ?, `keldev_md5` = ?, "
                        "`fib_md5` = ?, `nat_md5` = ?, `firewall_md5` = ? WHERE dev_id = ?");
  int version = 0;
  for (auto _ : state) {
    bool ok = c.exec("START TRANSACTION") && update.run({fibDocument(++version), kDevId}) && reread.run({kDevId});
    if (ok) {
      // The digests of the seven document columns (positions 9 to 15 of the row).
      std::vector<std::string> params;
      for (std::size_t i = 0; i < model::kDocumentColumns.size(); ++i) {
        params.push_back(store::md5Hex(reread.row().at(9 + i).value_or("")));
      }
      params.push_back(kDevId);
      ok = digests.run(params) && c.exec("COMMIT");
    }
    if (!ok) state.SkipWithError("update failed");
  }
  finish(state);
}

BENCHMARK(BM_Store_GetDeviceByDevId)->UseRealTime();
BENCHMARK(BM_Bare_SelectDevice)->UseRealTime();
BENCHMARK(BM_Store_GetApplyFromByDevId)->UseRealTime();
BENCHMARK(BM_Bare_SelectApplyFrom)->UseRealTime();
BENCHMARK(BM_Store_GetUuidByDevId)->UseRealTime();
BENCHMARK(BM_Bare_SelectBootMsg)->UseRealTime();
BENCHMARK(BM_Store_SaveUuidByDevId)->UseRealTime();
BENCHMARK(BM_Bare_SaveUuid)->UseRealTime();
BENCHMARK(BM_Store_GetApplyFromAndSaveUuidByDevId)->UseRealTime();
BENCHMARK(BM_Store_UpdateConfigsByDevID)->UseRealTime();
BENCHMARK(BM_Store_UpdateConfigsByDevID_HistoryOn)->UseRealTime();
BENCHMARK(BM_Store_UpdateConfigsByDevID_Unchanged)->UseRealTime();
BENCHMARK(BM_Store_UpdateConfigs_HistoryOnVsOff)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Store_UpdateConfigsByDevID_HistoryOnUnchanged)->UseRealTime();
BENCHMARK(BM_Bare_UpdateConfigs)->UseRealTime();

}  // namespace
}  // namespace tarnvale::bench

BENCHMARK_MAIN();
