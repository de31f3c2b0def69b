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
#include "mqtt/client.h"
#include "service/schema.h"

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

}  // namespace

MaybeError globalInit(RunContext& ctx, WaitGroup& wg) {
  if (auto err = config::Init(std::string(config::kConfigPath))) return err;
  const config::Config& cfg = config::config();
  logging::processLogger().setLevel(cfg.LogLevel);
  if (auto err = db::Init()) return err;
  if (auto err = service::checkSchema()) return err;
  mail::setSettings({cfg.Mail.Username, cfg.Mail.Password, std::string(config::smtpHost()), config::kSmtpPort});
  mqtt::setSubscriptions(handlers::subscriptionTable());
  wg.add();
  startWithoutStopSignals([&ctx, &wg] { mqtt::Run(ctx, wg); });
  return std::nullopt;
}

void waitForStopSignal() {
  // From here on the stop signals are queued for this thread instead of
  // taking their default effect; the first one ends the wait, later ones
  // stay pending, absorbed.
  const sigset_t stop = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int sig = 0;
  while (::sigwait(&stop, &sig) != 0) {
  }
}

}  // namespace tarnvale::app
