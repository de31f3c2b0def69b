#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <string>

#include "app/reload.h"
#include "app/service_status.h"
#include "config/builtin.h"
#include "config/config.h"
#include "logging/logger.h"

namespace tarnvale::app {
namespace {

// The stop signals and SIGHUP (reload). Every thread but main runs with
// them blocked, so they reach the main thread only: before registration
// they keep their default effect, afterwards main takes them as queued
// events with sigwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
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

}  // namespace

Result<std::unique_ptr<Service>> startService(config::Config& running, Clock& clock) {
  // A reload asked for during start-up waits for it (SIGHUP stays pending
  // and is taken as a reload once start-up is done) instead of ending the
  // process; the stop signals keep their default effect until then.
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
  auto cfg = config::Init(std::string(config::kConfigPath));
  if (cfg.error) return {nullptr, cfg.error};
  running = std::move(cfg.value);
  applyRuntimeSettings(running);
  // Every thread the service makes leaves the stop signals to main.
  const StopSignalsBlocked blocked;
  auto service = Service::build(running, clock);
  if (service.error) return service;
  service.value->start();
  return service;
}

void waitForStopSignal(const std::function<void()>& reload) {
  // From here on the signals are queued for this thread instead of taking
  // their default effect; SIGHUP reloads, the first stop signal ends the
  // wait, later ones (and SIGHUP during shutdown) stay pending, absorbed.
  const sigset_t taken = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  while (true) {
    int sig = 0;
    if (::sigwait(&taken, &sig) != 0) continue;
    if (sig != SIGHUP) return;
    if (reload) reload();
  }
}

}  // namespace tarnvale::app
