/*
 * Parses the rollout subcommands and carries them out against the rollout store. Parsing checks
 * the arguments without opening a file or the database; running then records a new rollout,
 * changes the state of one or prints what is stored. The service does the pushing, so waiting here
 * means polling the store until the rollout is no longer active. An abort changes the state first
 * and then puts documents back for failed devices, reporting each write through documentsWritten.
 * Results go to `out`, errors to `err`, and the return value is the exit code.
 */
#include "ctl/rollout_commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include "common/named_list.h"
#include "ctl/rollout_format.h"
#include "model/documents.h"
#include "store/digest.h"

namespace tarnvale::tools {
namespace {

using rollout::DeviceState;
using rollout::RolloutState;
using Action = RolloutOptions::Action;

// The pause between two reads of the store while waiting; a change is shown at most about this
// much later than it was recorded.
constexpr auto kWaitPoll = std::chrono::milliseconds(500);

Result<std::uint32_t> integerOption(const std::string& name, const std::string& text, std::uint32_t min,
                                    std::uint32_t max) {
  std::uint32_t n = 0;
  // from_chars takes no leading space or sign for an unsigned type, and reports an empty text or
  // an overflow through ec. Comparing `end` with the end of the text refuses "12x", where parsing
  // stops after "12".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return {0, Error(fmt::format("{} takes an integer from {} to {}, not \"{}\"", name, min, max, text))};
  }
  return {n, std::nullopt};
}

// Only the three policy files are acknowledged by devices.
Result<DocumentFile> policyDocument(const std::string& value) {
  const auto eq = value.find('=');
  // Without "=" the whole value is taken as the name. A bare "fib" therefore passes the policy
  // test and is refused by parseDocumentOption, whose message explains the NAME=PATH form.
  const std::string name = eq == std::string::npos ? value : value.substr(0, eq);
  const std::string stem = std::string(model::columnStem(name));
  // The name is compared again in full, so "fib.txt" is refused even if its stem is "fib".
  const bool policy =
      (stem == "fib" || stem == "nat" || stem == "firewall") && (name == stem || name == stem + ".json");
  if (!policy) {
    return {{},
            Error(fmt::format("--doc {}: a rollout pushes fib.json, nat.json or firewall.json only: they are the "
                              "documents devices acknowledge",
                              name))};
  }
  return parseDocumentOption(value);
}

// Dropping "\r" makes a list with CRLF line ends give the same ids as one with plain line ends.
std::string trimmed(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// Returns the exit code so that a caller can report and leave in one statement.
int fail(std::ostream& err, const Error& e) {
  err << "tarnvalectl: " << e.text() << "\n";
  return kRolloutFailed;
}

int start(const RolloutOptions& o, rollout::DatabaseRolloutStore& store, std::ostream& out, std::ostream& err,
          bool terminal);

// Polls until the rollout leaves its active states, with no time limit of its own. A failed read
// of the store ends the waiting with an error and does nothing to the rollout itself.
int waitForEnd(const std::string& name, rollout::DatabaseRolloutStore& store, std::ostream& out, std::ostream& err,
               bool terminal) {
  std::map<std::uint32_t, std::string> shown;  // batch -> the line last shown
  // UINT32_MAX means that no bar has been drawn yet. It changes in terminal mode only, and decides
  // whether a line has to be finished before other output.
  std::uint32_t lastBatch = UINT32_MAX;
  TakeUpWatch watch(systemClock().now());
  while (true) {
    auto view = store.find(name);
    if (view.error) return fail(err, *view.error);
    // Refers into `view`, which is read afresh on each pass; only `shown`, `lastBatch` and `watch`
    // carry over.
    const auto& r = view.value.first;
    // The active test comes first, so a rollout that has already ended brings no warning. A lease
    // owner seen at any poll counts as taken up, even if the lease is gone at the next one.
    if (rollout::active(r.state) && watch.overdue(!r.leaseOwner.empty(), systemClock().now())) {
      if (terminal && lastBatch != UINT32_MAX) out << "\n" << std::flush;  // the bar's line stays whole
      err << fmt::format(
          "tarnvalectl: no tarnvale service has taken rollout {} up within {} s (none running, or none with its "
          "grants on the rollout tables); still waiting\n",
          name, kTakeUpBound.count());
    }
    // Starts from batch 0 each time, so batches that passed between two polls still get their
    // final line. If currentBatch goes from 0 to 2, the lines of 0, 1 and 2 are all compared. The
    // first bound covers a currentBatch that has reached the number of batches.
    for (std::uint32_t b = 0; b < r.batches && b <= r.currentBatch; ++b) {
      const std::string line = formatBatchLine(b, devicesOfBatch(view.value, b));
      // A batch not seen before gets an empty entry here, which differs from its first real line,
      // so that line is printed. Unchanged lines are skipped, which keeps a log file from filling
      // up at each poll.
      if (shown[b] == line) continue;
      shown[b] = line;
      if (terminal) {
        // The bar of the batch under way is redrawn in place.
        if (lastBatch != UINT32_MAX && lastBatch != b) out << "\n";
        out << "\r" << line << std::flush;
        lastBatch = b;
      } else {
        out << line << std::endl;
      }
    }
    // Tested after the lines are drawn, so the last batch shows its final counts before the
    // closing line.
    if (!rollout::active(r.state)) {
      if (terminal) out << "\n";
      out << fmt::format("rollout {} {}\n", r.name, rollout::stateName(r.state));
      // Done is the one ending that gives 0; a script can tell any other ending from a command
      // that failed by the different code.
      return r.state == RolloutState::Done ? 0 : kRolloutEndedBadly;
    }
    std::this_thread::sleep_for(kWaitPoll);
  }
}

int start(const RolloutOptions& o, rollout::DatabaseRolloutStore& store, std::ostream& out, std::ostream& err,
          bool terminal) {
  // Everything is read and checked before anything is recorded.
  auto documents = readDocumentFiles({o.doc});
  if (documents.error) return fail(err, *documents.error);
  // The value is a JSON string holding the file's bytes, so this gives back the text exactly as
  // read. The key exists because parsing already turned the name into its full form, "fib" into
  // "fib.json".
  const std::string text = documents.value.at(o.doc.name).get<std::string>();

  std::vector<std::string> devices;
  if (o.byArea) {
    auto area = store.devicesOfArea(o.area);
    if (area.error) return fail(err, *area.error);
    devices = std::move(area.value);
  } else {
    auto listed = readDeviceList(o.devicesFile);
    if (listed.error) return fail(err, *listed.error);
    // Ids from a file may be mistyped, so they are checked against the store; the ids of an area
    // come from the store already. One unknown id stops the start before anything is recorded.
    auto unknown = store.unknownDevices(listed.value);
    if (unknown.error) return fail(err, *unknown.error);
    if (!unknown.value.empty()) {
      return fail(err, Error(fmt::format("{}: unknown device {}", o.devicesFile, unknown.value.front())));
    }
    devices = std::move(listed.value);
  }
  // An area that matches no device and a file with nothing but blanks and "#" lines both end here,
  // so no rollout without devices is created.
  if (devices.empty()) {
    return fail(err, Error(o.byArea ? fmt::format("no registered device has area {}", o.area)
                                    : fmt::format("{}: no device ids", o.devicesFile)));
  }
  // The push topic is built from the role: without one, every push would fail.
  auto roleless = store.devicesWithoutPushRole(devices);
  if (roleless.error) return fail(err, *roleless.error);
  // One such device refuses the whole start; it is not left out of the rollout silently.
  if (!roleless.value.empty()) {
    std::vector<std::string> named;
    for (const auto& [id, role] : roleless.value) named.push_back(fmt::format("{} (s_role \"{}\")", id, role));
    return fail(err, Error(fmt::format("no push topic can be built for devices whose s_role is neither device nor "
                                       "aggserv: {}",
                                       namedList(named))));
  }
  rollout::Rollout r;
  r.name = o.name;
  r.docName = o.doc.name;
  r.document = text;
  // The digest is taken over the same string that is recorded as the document; changing one
  // without the other would break the match between them.
  r.digest = store::md5Hex(text);
  r.rules = {o.batchSize, o.maxFailures, o.restoreFailed};
  if (auto e = store.create(r, devices)) return fail(err, *e);
  out << fmt::format("rollout {} started: {} to {} devices in {} batches of {}\n", r.name, r.docName, devices.size(),
                     rollout::batchCount(devices.size(), o.batchSize), o.batchSize);
  // Without --wait, 0 means only that the rollout was recorded, not how it ends.
  if (!o.wait) return 0;
  return waitForEnd(o.name, store, out, err, terminal);
}

// After an abort, with --restore-failed: the devices of the batch under way
// whose push had failed by then get back what they stored before, as before
// a stop (pushes still under way that fail later are put back by the
// service when it records them).
int restoreFailed(const std::string& name, rollout::DatabaseRolloutStore& store, std::ostream& out, std::ostream& err,
                  const std::function<void()>& documentsWritten) {
  // Read again after the state change, so the device states are those found once the abort stands.
  // Errors from here on say that the rollout is aborted, because a failure does not undo that.
  auto view = store.find(name);
  if (view.error) return fail(err, Error(fmt::format("rollout {} aborted; {}", name, view.error->text())));
  const auto& r = view.value.first;
  // The rule comes from the rollout as stored at its start; abort itself accepts no
  // --restore-failed.
  if (!r.rules.restoreFailed) return 0;
  for (const auto& d : devicesOfBatch(view.value, r.currentBatch)) {
    if (d.state != DeviceState::Failed) continue;
    // The first error ends the loop: devices restored before it stay restored, and those after it
    // are not tried.
    auto done = store.restore(r, d.position, d.devId, "");
    if (done.error) {
      return fail(err, Error(fmt::format("rollout {} aborted, but {} of {} was not restored: {}", name, r.docName,
                                         d.devId, done.error->text())));
    }
    if (done.value == rollout::Restored::Written) {
      out << fmt::format("restored {} of {}\n", r.docName, d.devId);
      // Called once for each device written, so the callback must bear repeated calls. It may also
      // be empty, and calling an empty std::function would throw.
      if (documentsWritten) documentsWritten();
    }
    // A kept document is not an error: the newer content wins and the exit code stays 0. Results
    // other than Written and Kept print nothing.
    if (done.value == rollout::Restored::Kept) {
      out << fmt::format("kept {} of {}: it changed after the rollout wrote it\n", r.docName, d.devId);
    }
  }
  return 0;
}

}  // namespace

// Returns the ids in the order of the file; the set serves only to find duplicates.
Result<std::vector<std::string>> readDeviceList(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    return {{}, Error(fmt::format("--devices {}: {}", path, reason))};
  }
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    const std::string id = trimmed(line);
    // Tested after trimming, so an indented "#" line is skipped too. A "#" later in a line is not
    // a comment: "dev1 # lab" is one id as a whole.
    if (id.empty() || id.front() == '#') continue;
    // The trimmed ids are compared, so "dev1" and "  dev1" count as the same device.
    if (!seen.insert(id).second) return {{}, Error(fmt::format("--devices {}: device {} is listed twice", path, id))};
    ids.push_back(id);
  }
  // getline stops the same way at the end of the file and at a read error. Without this test a
  // list cut short would start a rollout for part of the devices.
  if (in.bad()) return {{}, Error(fmt::format("--devices {}: read failed", path))};
  return {std::move(ids), std::nullopt};
}

// Works in two passes: the first sorts arguments into words, options with values and flags, so
// their order on the command line is free; the second checks what the subcommand needs and fills
// the options.
Result<RolloutOptions> parseRolloutArgs(const std::vector<std::string>& args) {
  RolloutOptions o;
  std::vector<std::string> words;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--doc" || a == "--devices" || a == "--area" || a == "--batch-size" || a == "--max-failures") {
      if (i + 1 >= args.size()) return {{}, Error(fmt::format("{} needs a value", a))};
      if (values.contains(a)) return {{}, Error(fmt::format("{} given twice", a))};
      // The next argument is taken as the value whatever it looks like, and skipped by the
      // increment; a value may therefore begin with "-".
      values[a] = args[++i];
    } else if (a == "--restore-failed" || a == "--wait" || a == "--json") {
      // A set makes a repeated flag harmless, while a repeated option with a value is refused
      // because the two values could differ.
      flags.insert(a);
    } else if (a.size() > 1 && a[0] == '-') {
      return {{}, Error(fmt::format("unknown option {}", a))};
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return {{}, Error("rollout needs a subcommand: start, status, list, pause, resume or abort")};
  static const std::map<std::string, Action> kActions{{"start", Action::Start},   {"status", Action::Status},
                                                      {"list", Action::List},     {"pause", Action::Pause},
                                                      {"resume", Action::Resume}, {"abort", Action::Abort}};
  const auto action = kActions.find(words[0]);
  if (action == kActions.end()) return {{}, Error(fmt::format("unknown subcommand \"rollout {}\"", words[0]))};
  o.action = action->second;
  // Counts the subcommand itself: "list" stands alone, the others take one name. For "status r1 x"
  // there are 3 words against 2, and the message names words[2], "x".
  const std::size_t want = o.action == Action::List ? 1 : 2;
  if (words.size() < want) return {{}, Error(fmt::format("rollout {} needs a rollout name", words[0]))};
  if (words.size() > want) return {{}, Error(fmt::format("unexpected argument \"{}\"", words[want]))};
  if (want == 2) o.name = words[1];
  if (want == 2 && o.name.empty()) return {{}, Error("the rollout name must not be empty")};

  o.json = flags.contains("--json");
  if (o.json && o.action != Action::Status && o.action != Action::List) {
    return {{}, Error("--json belongs to rollout status and rollout list")};
  }
  // Start's options are refused for the other subcommands instead of being ignored, so "abort r1
  // --restore-failed" does not look as if it had an effect.
  if (o.action != Action::Start) {
    if (!values.empty() || flags.contains("--restore-failed") || flags.contains("--wait")) {
      return {{}, Error(fmt::format("rollout {} takes no start options", words[0]))};
    }
    return {o, std::nullopt};
  }
  if (!values.contains("--doc")) return {{}, Error("rollout start needs --doc DOC=PATH")};
  auto doc = policyDocument(values["--doc"]);
  if (doc.error) return {{}, std::move(doc.error)};
  o.doc = std::move(doc.value);
  const bool byFile = values.contains("--devices");
  o.byArea = values.contains("--area");
  // The two are equal when both or neither are given, so exactly one source of devices remains.
  if (byFile == o.byArea) return {{}, Error("rollout start needs either --devices FILE or --area AREA")};
  if (byFile) o.devicesFile = values["--devices"];
  if (o.byArea) o.area = values["--area"];
  if (!values.contains("--batch-size")) return {{}, Error("rollout start needs --batch-size N")};
  auto size = integerOption("--batch-size", values["--batch-size"], 1, 1000000);
  if (size.error) return {{}, std::move(size.error)};
  o.batchSize = size.value;
  // When the option is absent, the default in RolloutOptions stands. 0 is accepted here, unlike
  // for the batch size.
  if (values.contains("--max-failures")) {
    auto max = integerOption("--max-failures", values["--max-failures"], 0, 100);
    if (max.error) return {{}, std::move(max.error)};
    o.maxFailures = max.value;
  }
  o.restoreFailed = flags.contains("--restore-failed");
  o.wait = flags.contains("--wait");
  return {o, std::nullopt};
}

// Returns true at most once, and not at all after the rollout was seen held. `taken_` is updated
// before the tests, so a first hold seen after the bound still silences the warning. An elapsed
// time equal to the bound already counts as overdue.
bool TakeUpWatch::overdue(bool held, Clock::time_point now) {
  taken_ = taken_ || held;
  if (taken_ || said_ || now - start_ < kTakeUpBound) return false;
  said_ = true;
  return true;
}

int runRollout(const RolloutOptions& o, rollout::DatabaseRolloutStore& store, std::ostream& out, std::ostream& err,
               bool terminal, const std::function<void()>& documentsWritten) {
  switch (o.action) {
    case Action::Start: return start(o, store, out, err, terminal);
    case Action::Status: {
      auto view = store.find(o.name);
      if (view.error) return fail(err, *view.error);
      out << (o.json ? rolloutJson(view.value).dump() + "\n" : formatRolloutStatus(view.value));
      return 0;
    }
    case Action::List: {
      auto views = store.all();
      if (views.error) return fail(err, *views.error);
      if (o.json) {
        // Starting from an array makes an empty store print [] instead of null.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& v : views.value) list.push_back(rolloutJson(v));
        out << list.dump() << "\n";
      } else {
        out << formatRolloutList(views.value);
      }
      return 0;
    }
    case Action::Pause:
    case Action::Resume:
    case Action::Abort: {
      // The states a change may start from go to the store together with the new one: pause needs
      // Running, resume needs Paused, and abort takes either.
      const std::vector<RolloutState> from = o.action == Action::Pause ? std::vector{RolloutState::Running}
                                             : o.action == Action::Resume
                                                 ? std::vector{RolloutState::Paused}
                                                 : std::vector{RolloutState::Running, RolloutState::Paused};
      const RolloutState to = o.action == Action::Pause    ? RolloutState::Paused
                              : o.action == Action::Resume ? RolloutState::Running
                                                           : RolloutState::Aborted;
      auto changed = store.setState(o.name, from, to);
      if (changed.error) return fail(err, *changed.error);
      // The rollout was not in one of those states. It is read again to tell the operator its
      // present state; if that read fails, its own error is shown.
      if (!changed.value) {
        auto view = store.find(o.name);
        if (view.error) return fail(err, *view.error);
        return fail(err, Error(fmt::format("rollout {} is {}", o.name, rollout::stateName(view.value.first.state))));
      }
      out << fmt::format("rollout {} {}\n", o.name, rollout::stateName(to));
      // Restoring comes after the state change, so the abort stands even when a restore fails.
      if (o.action == Action::Abort) return restoreFailed(o.name, store, out, err, documentsWritten);
      return 0;
    }
  }
  // Each action returns inside the switch, so this is reached only with a value outside the
  // enumeration.
  return kRolloutFailed;
}

}  // namespace tarnvale::tools
