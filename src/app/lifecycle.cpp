#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include "config/builtin.h"
#include "config/config.h"
#include "db/database.h"
#include "handlers/subscriptions.h"
#include "logging/logger.h"
#include "mail/sender.h"
#include "mqtt/broker_task.h"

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

// Threads made while it lives inherit the stop signals blocked.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    const sigset_t stop = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stop, &previous_);
  }
  ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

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
  mqtt::setSubscriptions(handlers::subscriptionTable());
  const StopSignalsBlocked blocked;
  // The client (and its network thread) is made here rather than inside the
  // task, so that settings the client library refuses end the start-up.
  if (auto err = mqtt::initMQTT()) return err;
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
