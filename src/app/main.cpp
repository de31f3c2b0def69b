#include <cstdio>
#include <cstdlib>
#include <span>

#include "app/command_line.h"
#include "app/lifecycle.h"
#include "common/run_context.h"
#include "config/builtin.h"
#include "logging/logger.h"

int main(int argc, char* argv[]) {
  using namespace tarnvale;
  if (argc > 1) return app::runCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));

  // Both live as long as the process: the broker task holds them to its end.
  static RunContext ctx;
  static WaitGroup wg;
  if (auto err = app::globalInit(ctx, wg)) {
    TV_FATAL("init failed:{}\n", err->text());
  }
  TV_INFO("Version: {}", config::kVersion);
  app::waitForStopSignal();
  ctx.cancel();
  wg.wait();
  TV_INFO("tarnvale exit");
  // The broker client's library threads and any push task still run: end the
  // process without running static destructors underneath them.
  (void)std::fflush(nullptr);
  std::_Exit(0);
}
