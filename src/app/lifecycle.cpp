#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <string>

#include "app/service_status.h"
#include "config/builtin.h"
#include "config/config.h"
#include "logging/logger.h"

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

}  // namespace

Result<std::unique_ptr<Service>> globalInit() {
  auto cfg = config::Init(std::string(config::kConfigPath));
  if (cfg.error) return {nullptr, cfg.error};
  logging::processLogger().setLevel(cfg.value.LogLevel);
  // Every thread the service makes leaves the stop signals to main.
  const StopSignalsBlocked blocked;
  auto service = Service::build(cfg.value);
  if (service.error) return service;
  service.value->start();
  return service;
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
