#pragma once
// A periodic ticker that holds at most one tick: ticks that fall while the
// receiver is busy are dropped except one, which is taken at once.
#include <chrono>

#include "common/run_context.h"

namespace tarnvale::mqtt {

using Clock = std::chrono::steady_clock;

// The first tick strictly after `t` on the grid start + k * period (k >= 1).
Clock::time_point nextTickAfter(Clock::time_point start, Clock::duration period, Clock::time_point t);

class Ticker {
 public:
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // Waits for the next tick; false when `ctx` is cancelled first (or both are
  // ready).
  bool wait(const RunContext& ctx);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;  // the tick the next wait takes; may already be due (the held tick)
};

}  // namespace tarnvale::mqtt
