#pragma once
// The one warning about an administrator's document write the history
// misses: the tool's configuration file has no "history" object, so the tool
// records nothing, while the database has the config_history table, so the
// service may well record its own writes there. The tool cannot know the
// running service's setting: it says what it did and how to change it.
#include <iosfwd>
#include <string>

#include "config/config.h"
#include "db/pool.h"

namespace tarnvale::tools {

class HistoryNotice {
 public:
  // `pool`, `err` and the strings must outlive the notice.
  HistoryNotice(const config::Config& cfg, const std::string& configPath, db::Pool& pool, std::ostream& err)
      : given_(cfg.History.Given), configPath_(configPath), pool_(pool), err_(err) {}

  // After documents were written: the first call looks for the table and
  // warns when it is there and the file has no "history" object; later
  // calls say nothing.
  void documentsWritten();

 private:
  const bool given_;
  const std::string& configPath_;
  db::Pool& pool_;
  std::ostream& err_;
  bool looked_ = false;
};

}  // namespace tarnvale::tools
