#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include "app/service_status.h"
#include "config/builtin.h"
#include "config/config.h"
#include "db/database.h"
#include "handlers/subscriptions.h"
#include "logging/logger.h"
#include "mail/sender.h"
#include "metrics/exporter.h"
#include "mqtt/client.h"

namespace tarnvale::app {
namespace {

// The stop signals. Every thread but main runs with them blocked, so they
// reach the main thread only: before registration they keep their default
// effect, afterwards main takes them as queued events with sigwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Starts `task` on a detached thread that inherits the stop signals blocked.
template <class Task>
void startWithoutStopSignals(Task task) {
  const sigset_t stop = stopSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &stop, &previous);
  std::thread(std::move(task)).detach();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void registerStopSignals() {
  const sigset_t stop = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

// Waits for the first stop signal; later ones stay pending, absorbed.
void waitForStopSignal() {
  const sigset_t stop = stopSignals();
  int sig = 0;
  while (::sigwait(&stop, &sig) != 0) {
  }
}

}  // namespace

MaybeError globalInit(RunContext& ctx, WaitGroup& wg) {
  if (auto err = config::Init(std::string(config::kConfigPath))) return err;
  const config::Config& cfg = config::config();
  logging::processLogger().setLevel(cfg.LogLevel);
  if (auto err = db::Init()) return err;
  mail::setSettings({cfg.Mail.Username, cfg.Mail.Password, std::string(config::smtpHost()), config::kSmtpPort});
  if (cfg.Metrics.Enabled) {
    if (auto err = metrics::serveMetrics(cfg.Metrics.Address, cfg.Metrics.Port)) return err;
  }
  mqtt::setSubscriptions(handlers::subscriptionTable());
  wg.add();
  startWithoutStopSignals([&ctx, &wg] { mqtt::Run(ctx, wg); });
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
  static ServiceStatus status;  // started with the stop signals blocked, like every other thread
  status.start();
  waitForStopSignal();
  status.stop();
  ctx.cancel();
  wg.wait();
  TV_INFO("tarnvale exit");
  return 0;
}

}  // namespace tarnvale::app
