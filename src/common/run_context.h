#pragma once
// The run context (cancelled once, at shutdown) and the shutdown wait group.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnvale {

class RunContext {
 public:
  void cancel();
  bool cancelled() const;
  // Waits until the deadline or the cancellation; true when cancelled.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
};

class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace tarnvale
