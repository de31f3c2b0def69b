#include "systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarnvale::systemd {
namespace {

void send(const std::string& state) {
  if (!notifying()) return;
  // A failed notification changes nothing for the service itself.
  (void)sd_notify(0, state.c_str());
}

// The watchdog interval systemd set for this process, or zero.
std::chrono::microseconds watchdogInterval() {
  static const std::chrono::microseconds interval = [] {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(usec);
  }();
  return interval;
}

// Status texts carry no line breaks: each would start a new assignment.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

bool notifying() {
  static const bool set = [] {
    // The service never changes its environment, so reading it is safe.
    const char* socket = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
    return socket != nullptr && socket[0] != '\0';
  }();
  return set;
}

void ready(std::string_view statusText) { send("READY=1\nSTATUS=" + oneLine(statusText)); }

void status(std::string_view statusText) { send("STATUS=" + oneLine(statusText)); }

void stopping() { send("STOPPING=1"); }

void watchdogHeartbeat(Clock::time_point at) {
  const auto interval = watchdogInterval();
  if (interval.count() == 0 || !notifying()) return;
  static std::atomic<Clock::rep> lastSent{0};
  const Clock::rep now = at.time_since_epoch().count();
  const Clock::rep period = std::chrono::duration_cast<Clock::duration>(interval / 4).count();
  Clock::rep last = lastSent.load(std::memory_order_relaxed);
  if (last != 0 && now - last < period) return;
  // One thread wins the slot; the others had nothing to add.
  if (!lastSent.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  send("WATCHDOG=1");
}

}  // namespace tarnvale::systemd
