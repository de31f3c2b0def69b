#pragma once
// Tells systemd how the service is doing: READY=1 once the database is open
// (start-up did that) and the broker connection is first up, then STATUS=
// with the broker state and the messages handled, STOPPING=1 at shutdown.
// Runs only under a service manager (NOTIFY_SOCKET set).
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.h"
#include "metrics/metrics.h"

namespace tarnvale::app {

// The STATUS= text for a snapshot.
std::string statusText(const metrics::Snapshot& s);

class ServiceStatus {
 public:
  ServiceStatus(Clock& clock, const metrics::Metrics& metrics) : clock_(clock), metrics_(metrics) {}
  ~ServiceStatus() { stop(); }
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // Starts reporting when a service manager listens; call after the
  // database is open. The watchdog is fed while `healthy` says so.
  void start(std::function<bool()> healthy);
  // Sends STOPPING=1 and ends the reporting thread.
  void stop();

 private:
  void run(const std::stop_token& stop);

  Clock& clock_;
  const metrics::Metrics& metrics_;
  std::function<bool()> healthy_;
  std::jthread thread_;
};

}  // namespace tarnvale::app
