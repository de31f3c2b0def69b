#pragma once
// When the broker client makes its next connection attempt. Until the first
// connection stands, attempts follow a fixed grid (every 3 s from the start;
// a tick that falls during a slow attempt is held, so the next attempt
// follows at once). After a lost connection they back off: the first
// attempt a short delay after the loss, then twice as long after each
// failure, up to the longest delay. Pure: the caller tells it the time.
#include <chrono>

#include "common/clock.h"

namespace tarnvale::mqtt {

// The first tick strictly after `t` on the grid start + k * period (k >= 1).
Clock::time_point nextTickAfter(Clock::time_point start, Clock::duration period, Clock::time_point t);

class ConnectSchedule {
 public:
  ConnectSchedule(Clock::time_point start, Clock::duration period, Clock::duration reconnectFirst,
                  Clock::duration reconnectLongest);

  // When the next attempt is due.
  Clock::time_point nextAttempt() const { return next_; }

  // An attempt starts at `now`.
  void attemptStarted(Clock::time_point now);
  // The attempt that started last failed at `now`.
  void attemptFailed(Clock::time_point now);
  // A connection stands: from now on a loss backs off.
  void connected();
  // The connection was lost at `now`.
  void lost(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::duration reconnectFirst_;
  Clock::duration reconnectLongest_;
  bool everConnected_ = false;
  Clock::duration delay_;
  Clock::time_point next_;
};

}  // namespace tarnvale::mqtt
