#pragma once
// tarnvalectl rollout: start, status, list, pause, resume, abort.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "ctl/document_files.h"
#include "rollout/rollout_store.h"

namespace tarnvale::tools {

struct RolloutOptions {
  enum class Action { Start, Status, List, Pause, Resume, Abort };
  Action action = Action::List;
  std::string name;
  DocumentFile doc;         // start: fib.json, nat.json or firewall.json
  std::string devicesFile;  // start: --devices
  std::string area;         // start: --area
  bool byArea = false;
  std::uint32_t batchSize = 0;
  std::uint32_t maxFailures = 0;
  bool restoreFailed = false;
  bool wait = false;
  bool json = false;
};

// The exit statuses of the rollout commands.
inline constexpr int kRolloutFailed = 1;
inline constexpr int kRolloutUsage = 2;
inline constexpr int kRolloutEndedBadly = 3;  // --wait: stopped or aborted

// Parses the words after "rollout" and their options (`--config` already
// taken out). Errors are usage errors.
Result<RolloutOptions> parseRolloutArgs(const std::vector<std::string>& args);

// Device ids from a --devices file: one per line, blank lines and lines
// starting with "#" skipped, surrounding blanks ignored. A file that cannot
// be read, or names a device twice, is an error.
Result<std::vector<std::string>> readDeviceList(const std::string& path);

// How long --wait lets a rollout go untaken before it says so.
inline constexpr auto kTakeUpBound = std::chrono::seconds(15);

// --wait's watch on whether a service has taken the rollout up (holds its
// lease): a rollout no service drives would otherwise be waited on in silence.
class TakeUpWatch {
 public:
  explicit TakeUpWatch(Clock::time_point start) : start_(start) {}
  // After each read of the rollout, `held`: a service holds its lease. True
  // once: the first read at or past kTakeUpBound from the start while no
  // read so far showed a service holding it.
  bool overdue(bool held, Clock::time_point now);

 private:
  Clock::time_point start_;
  bool taken_ = false;
  bool said_ = false;
};

// Runs the command; returns the exit status, after a line on `err` for a
// failure. `documentsWritten` is called after abort put back a failed
// device's document.
int runRollout(const RolloutOptions& options, rollout::DatabaseRolloutStore& store, std::ostream& out,
               std::ostream& err, bool terminal, const std::function<void()>& documentsWritten = {});

}  // namespace tarnvale::tools
