#include "app/service_status.h"

#include <utility>

#include <fmt/format.h>

#include <chrono>

#include "systemd/notify.h"

namespace tarnvale::app {
namespace {

// Quick looks until ready, so READY=1 follows the connection closely; then
// the status is refreshed now and then.
constexpr auto kUntilReady = std::chrono::milliseconds(100);
// Often enough for a watchdog interval of a second (the heartbeat itself
// goes out at most four times per interval).
constexpr auto kWhileRunning = std::chrono::milliseconds(200);

}  // namespace

std::string statusText(const metrics::Snapshot& s) {
  return fmt::format("broker {}, {} messages handled", s.brokerConnected ? "connected" : "not connected",
                     s.messagesHandled());
}

void ServiceStatus::start(std::function<bool()> healthy) {
  if (!systemd::notifying() || thread_.joinable()) return;
  healthy_ = std::move(healthy);
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void ServiceStatus::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  systemd::stopping();
}

void ServiceStatus::run(const std::stop_token& stop) {
  bool ready = false;
  std::string sent;
  std::mutex mu;
  std::condition_variable_any never;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    const metrics::Snapshot now = metrics_.snapshot();
    const std::string text = statusText(now);
    if (!ready && now.brokerConnected) {
      systemd::ready(text);
      ready = true;
      sent = text;
    } else if (text != sent) {
      systemd::status(text);
      sent = text;
    }
    if (healthy_()) systemd::watchdogHeartbeat(clock_.now());
    clock_.waitUntil(lock, never, stop, clock_.now() + (ready ? kWhileRunning : kUntilReady), [] { return false; });
  }
}

}  // namespace tarnvale::app
