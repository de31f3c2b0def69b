#pragma once
// tarnvalectl's configuration history commands: device history, device
// show --at and device diff.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ctl/config_history.h"
#include "db/datetime.h"

namespace tarnvale::tools {

struct HistoryOptions {
  std::string docName;                        // history --doc, diff NAME: one of the seven names
  std::optional<db::TimePoint> since, until;  // history
  std::optional<db::TimePoint> at;            // show --at
  std::optional<db::TimePoint> from, to;      // diff
  bool json = false;
};

// A time on the command line, in local time: "YYYY-MM-DD", "YYYY-MM-DD
// HH:MM", "YYYY-MM-DD HH:MM:SS" with an optional fraction, "T" allowed
// instead of the space. A date alone is the start of that day, or its last
// millisecond when `endOfDay` (so that --until DATE includes the day).
Result<db::TimePoint> parseTimeArgument(std::string_view text, bool endOfDay);

// A document name as the store writes it ("fib" and "fib.json" both give
// "fib.json"); an error for any other name.
Result<std::string> documentArgument(std::string_view name);

MaybeError runHistory(const std::string& devId, const HistoryOptions& options, ConfigHistory& history,
                      std::ostream& out);
MaybeError runShowAt(const std::string& devId, const HistoryOptions& options, ConfigHistory& history,
                     std::ostream& out);
MaybeError runDiff(const std::string& devId, const HistoryOptions& options, ConfigHistory& history, std::ostream& out);

}  // namespace tarnvale::tools
