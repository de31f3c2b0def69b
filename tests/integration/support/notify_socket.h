#pragma once
// Stands in for systemd's notification socket: a datagram socket bound to a
// fresh path, handed to a process as NOTIFY_SOCKET.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::testing {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next notification, or nullopt when none came within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout);
  // Every notification until one contains `needle` (included), or all that
  // came before the deadline when none did.
  std::vector<std::string> until(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace tarnvale::testing
