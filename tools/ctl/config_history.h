#pragma once
// Reading the configuration history (`config_history`) for tarnvalectl:
// a device's changes, newest first, and its documents as of a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/datetime.h"
#include "db/pool.h"

namespace tarnvale::tools {

struct HistoryEntry {
  std::uint64_t id = 0;
  std::string docName;
  std::optional<std::string> digestBefore;  // nullopt: no digest before
  std::string digestAfter;
  std::optional<std::string> document;  // nullopt: cleared
  std::string source;
  std::string changedAt;  // "YYYY-MM-DD HH:MM:SS.mmm", local time
};

struct HistoryFilter {
  std::string docName;  // empty: every document
  std::optional<db::TimePoint> since, until;
};

class ConfigHistory {
 public:
  // `pool` must outlive the reader.
  explicit ConfigHistory(db::Pool& pool) : pool_(pool) {}

  // The device's changes matching `filter`, newest first. "unknown device
  // ID" when neither `devices` nor the history knows the id.
  Result<std::vector<HistoryEntry>> list(const std::string& devId, const HistoryFilter& filter);
  // Up to `count` changes of one document at or before `at` (nullopt: now),
  // newest first; "unknown device ID" as for list.
  Result<std::vector<HistoryEntry>> changesUpTo(const std::string& devId, const std::string& docName,
                                                std::optional<db::TimePoint> at, std::size_t count);

 private:
  Result<std::vector<HistoryEntry>> query(const std::string& devId, const std::string& sql,
                                          const std::vector<db::Param>& params);

  db::Pool& pool_;
};

}  // namespace tarnvale::tools
