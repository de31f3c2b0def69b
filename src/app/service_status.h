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

#include "metrics/metrics.h"

namespace tarnvale::app {

// The STATUS= text for a snapshot.
std::string statusText(const metrics::Snapshot& s);

class ServiceStatus {
 public:
  ServiceStatus() = default;
  ~ServiceStatus() { stop(); }
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // Starts reporting when a service manager listens; call after the
  // database is open. The watchdog is fed while `healthy` says so.
  void start(std::function<bool()> healthy);
  // Sends STOPPING=1 and ends the reporting thread.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::function<bool()> healthy_;
  std::thread thread_;
};

}  // namespace tarnvale::app
