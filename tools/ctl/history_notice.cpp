#include "ctl/history_notice.h"

#include <fmt/format.h>

#include <ostream>

namespace tarnvale::tools {
namespace {

// The catalogue answers without an error for a table that is not there (a
// probe of the table itself would leave a failed statement on standard
// error), and lists only tables the account holds some grant on.
constexpr const char* kHistoryTableVisible =
    "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = "
    "'config_history'";

}  // namespace

void HistoryNotice::documentsWritten() {
  if (given_ || looked_) return;
  looked_ = true;
  bool present = false;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    auto found = conn.firstRow(kHistoryTableVisible, {});
    if (found.error) return found.error;
    present = !found.value.empty() && found.value.front().value.data != "0";
    return std::nullopt;
  });
  // Without an answer nothing is said: the write itself is done.
  if (err || !present) return;
  err_ << fmt::format(
      "tarnvalectl: warning: {} has no \"history\" object, so this change is not recorded in config_history, "
      "which this database has; give the file the service's \"history\" object (\"keepDays\": 0 keeps "
      "administrator changes out of the history)\n",
      configPath_);
}

}  // namespace tarnvale::tools
