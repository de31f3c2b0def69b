#pragma once
// A TCP listener on 127.0.0.1 that accepts connections and never answers:
// a connection attempt against it (a broker, a mail relay) lasts until the
// test releases it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvale::testing {

class SilentServer {
 public:
  // Listens on `port`, or on an ephemeral port when 0.
  explicit SilentServer(std::uint16_t port = 0);
  ~SilentServer();  // releases
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Closes every held connection and stops listening (within 50 ms): later
  // attempts are refused.
  void release();

 private:
  void acceptLoop();

  int listener_ = -1;  // owned by the accept thread once it runs
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::vector<int> held_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tarnvale::testing
