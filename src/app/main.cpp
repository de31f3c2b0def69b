#include <span>

#include "app/command_line.h"
#include "app/lifecycle.h"
#include "config/builtin.h"
#include "logging/logger.h"

int main(int argc, char* argv[]) {
  using namespace tarnvale;
  if (argc > 1) return app::runCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));

  auto service = app::globalInit();
  if (service.error) {
    TV_FATAL("init failed:{}\n", service.error->text());
  }
  TV_INFO("Version: {}", config::kVersion);
  app::waitForStopSignal();
  service.value->stop();
  TV_INFO("tarnvale exit");
  return 0;
}
