#pragma once
// What the delivery lanes hold together, in messages and in payload bytes.
// A message counts from its arrival until its handler has returned, so the
// payload a handler is still working on is part of the bound. The broker
// client reads nothing while either bound is reached; the budget itself
// never refuses a message, so one larger than the byte bound is still taken
// when the lanes hold nothing, and the lanes then stay full until its
// handler returns.
#include <atomic>
#include <cstddef>

namespace tarnvale::mqtt {

struct IntakeBounds {
  std::size_t messages = 10000;
  std::size_t bytes = std::size_t{64} << 20;
};

class IntakeBudget {
 public:
  explicit IntakeBudget(IntakeBounds bounds) : bounds_(bounds) {}
  IntakeBudget(const IntakeBudget&) = delete;
  IntakeBudget& operator=(const IntakeBudget&) = delete;

  // A message of `bytes` payload bytes arrived.
  void take(std::size_t bytes);
  // Messages taken before are done with (handled or dropped), together
  // `bytes` payload bytes.
  void release(std::size_t bytes, std::size_t messages = 1);
  // Either bound is reached: read no more for now. While the lanes hold a
  // message, the payload bytes held before the intake (by the client
  // library, received and not yet handed over) count against the byte
  // bound too; with the lanes empty nothing is waited for, and reading is
  // the only way for those messages to come in.
  bool full(std::size_t heldBefore = 0) const;

  std::size_t messages() const { return messages_.load(std::memory_order_relaxed); }
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  const IntakeBounds& bounds() const { return bounds_; }

 private:
  const IntakeBounds bounds_;
  // Written by the network thread and the lane workers, read by the network
  // thread: atomics, no lock on the message path.
  std::atomic<std::size_t> messages_{0};
  std::atomic<std::size_t> bytes_{0};
};

}  // namespace tarnvale::mqtt
