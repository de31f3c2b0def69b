#include "app/lifecycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "config/builtin.h"
#include "config/config.h"
#include "db/database.h"
#include "handlers/subscriptions.h"
#include "logging/logger.h"
#include "mail/sender.h"
#include "mqtt/client.h"

namespace tarnvale::app {
namespace {

// Stop signals become bytes on a pipe that the main thread reads: a queue
// of one event, and any thread may receive the signal.
int signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void registerStopSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(sig, &action, nullptr);
}

void waitForStopSignal() {
  char byte = 0;
  while (::read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

MaybeError globalInit(RunContext& ctx, WaitGroup& wg) {
  if (auto err = config::Init(std::string(config::kConfigPath))) return err;
  const config::Config& cfg = config::config();
  logging::processLogger().setLevel(cfg.LogLevel);
  if (auto err = db::Init()) return err;
  mail::setSettings({cfg.Mail.Username, cfg.Mail.Password, std::string(config::smtpHost()), config::kSmtpPort});
  mqtt::setSubscriptions(handlers::subscriptionTable());
  wg.add();
  std::thread([&ctx, &wg] { mqtt::Run(ctx, wg); }).detach();
  return std::nullopt;
}

int runService() {
  // Both live as long as the process: the broker task may still hold them
  // after main returns.
  static RunContext ctx;
  static WaitGroup wg;
  if (auto err = globalInit(ctx, wg)) {
    TV_FATAL("init failed:{}\n", err->text());
  }
  TV_INFO("Version: {}", config::kVersion);
  registerStopSignals();
  waitForStopSignal();
  ctx.cancel();
  wg.wait();
  TV_INFO("tarnvale exit");
  return 0;
}

}  // namespace tarnvale::app
