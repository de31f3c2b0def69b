#pragma once
// Alert windows: repeats of one alert are counted instead of mailed while a
// quiet period runs, and go out as one mail with their count when it ends.
// A group is one device and one kind of alert (see groupKey). Pure logic on
// a clock's time points; the caller serialises the calls.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "mail/alerts.h"

namespace tarnvale::mail {

// The group of an alert: the device id of its topic, its subject format and
// the topic's levels after the device id. These levels name the message an
// alert was raised for ("notify/boot") and, for a push, the file kind
// ("cmd/file/fib/content"), so each kind of alert of a device is a group of
// its own.
std::string groupKey(const Alert& alert);

// One mail owed at the end of a window: the last repeat, and how many
// repeats were counted.
struct Summary {
  Alert alert;
  Origin origin;
  std::uint64_t suppressed = 0;
};

class AlertWindows {
 public:
  // At most this many groups have a window open at once: alerts of devices
  // beyond it (a flood of forged device ids) are mailed, as with period 0,
  // instead of growing the table.
  static constexpr std::size_t kMaxGroups = 10000;

  // 0: no windows, every alert is mailed.
  explicit AlertWindows(Clock::duration quiet = {}, std::size_t maxGroups = kMaxGroups)
      : quiet_(quiet), maxGroups_(maxGroups) {}

  // Applies to the windows already open too: a shorter period ends them
  // sooner, 0 ends every one at the next expire.
  void setQuiet(Clock::duration quiet) { quiet_ = quiet; }
  Clock::duration quiet() const { return quiet_; }

  // True: mail `alert` now (it opens a window when the period is not 0);
  // false: it was counted in its group's open window.
  bool admit(const Alert& alert, Origin origin, Clock::time_point now);

  // The windows that ended by `now`: a window with repeats gives its summary
  // and opens a new window from `now`; one without closes its group.
  std::vector<Summary> expire(Clock::time_point now);

  // The summaries of every open window, which all close (at shutdown).
  std::vector<Summary> flush();

  // When the first open window ends; none when no window is open.
  std::optional<Clock::time_point> nextEnd() const;

  std::size_t openWindows() const { return groups_.size(); }

 private:
  struct Group {
    Clock::time_point start;
    std::uint64_t suppressed = 0;
    std::optional<Summary> last;  // the last repeat counted
  };

  Clock::duration quiet_;
  std::size_t maxGroups_;
  std::map<std::string, Group> groups_;
};

}  // namespace tarnvale::mail
