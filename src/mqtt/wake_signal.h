#pragma once
// Wakes a thread waiting in poll() from another thread: an eventfd that
// turns readable when signalled and is cleared by the waiter.
namespace tarnvale::mqtt {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // For poll(); -1 when the system gave none (the waiter then wakes only by
  // its time-out).
  int fd() const { return fd_; }
  // Safe from any thread, and cheap when already signalled.
  void signal();
  // By the waiter, after poll() reported the fd readable.
  void clear();

 private:
  int fd_;
};

}  // namespace tarnvale::mqtt
