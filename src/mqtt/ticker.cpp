#include "mqtt/ticker.h"

namespace tarnvale::mqtt {

Clock::time_point nextTickAfter(Clock::time_point start, Clock::duration period, Clock::time_point t) {
  if (t < start) return start + period;
  const auto elapsedTicks = (t - start) / period;
  return start + period * (elapsedTicks + 1);
}

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : start_(start), period_(period), next_(start + period) {}

bool Ticker::wait(const RunContext& ctx) {
  if (ctx.waitUntil(next_)) return false;
  // The tick is taken now: the channel is empty again, and the next tick is
  // the first one to fall after this moment (it may fall while the caller is
  // busy, and is then held until the caller comes back).
  next_ = nextTickAfter(start_, period_, Clock::now());
  return true;
}

}  // namespace tarnvale::mqtt
