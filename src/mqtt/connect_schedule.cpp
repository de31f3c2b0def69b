#include "mqtt/connect_schedule.h"

#include <algorithm>

namespace tarnvale::mqtt {

Clock::time_point nextTickAfter(Clock::time_point start, Clock::duration period, Clock::time_point t) {
  if (period <= Clock::duration::zero()) return t;  // no grid: at once
  if (t < start) return start + period;
  const auto elapsedTicks = (t - start) / period;
  return start + period * (elapsedTicks + 1);
}

ConnectSchedule::ConnectSchedule(Clock::time_point start, Clock::duration period, Clock::duration reconnectFirst,
                                 Clock::duration reconnectLongest)
    : start_(start),
      period_(period),
      reconnectFirst_(reconnectFirst),
      reconnectLongest_(reconnectLongest),
      delay_(reconnectFirst),
      next_(start + period) {}

void ConnectSchedule::attemptStarted(Clock::time_point now) {
  // The grid's tick is taken now: the next is the first to fall after this
  // moment, and it is held if it falls while the attempt runs.
  if (!everConnected_) next_ = nextTickAfter(start_, period_, now);
}

void ConnectSchedule::attemptFailed(Clock::time_point now) {
  if (!everConnected_) return;
  delay_ = std::min(delay_ * 2, reconnectLongest_);
  next_ = now + delay_;
}

void ConnectSchedule::connected() {
  everConnected_ = true;
  delay_ = reconnectFirst_;
}

void ConnectSchedule::lost(Clock::time_point now) {
  delay_ = reconnectFirst_;
  next_ = now + delay_;
}

}  // namespace tarnvale::mqtt
