#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/command_line.h"
#include "app/lifecycle.h"
#include "app/reload.h"
#include "app/stop_report.h"
#include "common/clock.h"
#include "config/builtin.h"
#include "config/config.h"
#include "logging/logger.h"

int main(int argc, char* argv[]) {
  using namespace tarnvale;
  // Payloads of megabytes get pages of their own, given back when freed. A
  // fixed threshold keeps glibc from raising it after the first such free
  // and then keeping freed megabytes in its heaps, out of the byte bounds.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (argc > 1) return app::runCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));

  config::Config running;
  auto service = app::startService(running, systemClock());
  if (service.error) {
    // A failed start-up always says why: at level 0 (the default) this one
    // line is still written; every other line keeps the level rules.
    auto& logger = logging::processLogger();
    if (!logger.enabled(logging::Level::Fatal)) logger.setLevel(static_cast<std::uint32_t>(logging::Level::Fatal));
    TV_FATAL("init failed:{}\n", service.error->text());
  }
  TV_INFO("Version: {}", config::kVersion);
  app::waitForStopSignal([&running, &service] {
    app::reload(std::string(config::kConfigPath), running, service.value->runtimeTargets());
  });
  const app::StopReport stopped = service.value->stop();
  // The last lines are main's: a handler left running writes nothing more.
  logging::processLogger().keepOnlyCallingThread();
  if (const auto lost = app::lossWarning(stopped)) TV_WARN("{}", *lost);
  TV_INFO("tarnvale exit");
  // A handler still running holds parts of the service: leave without
  // destroying anything it may reach. What finished went out in the stop.
  if (stopped.workersAbandoned > 0) std::_Exit(0);
  return 0;
}
