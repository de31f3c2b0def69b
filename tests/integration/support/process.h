#pragma once
// Runs a program (usually build/tarnvale) with its stdout and stderr captured
// in files, so tests can wait for log lines and exit statuses.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::testing {

struct ProcessOptions {
  std::vector<std::string> env;  // "NAME=value" added to the inherited environment
  bool stderrIsJournal = false;  // JOURNAL_STREAM names the captured stderr file, as systemd would
  // Not empty: the program sees this file as /etc/tarnvale.json, through a
  // bind mount in a mount namespace of its own (root, in the sandbox), so
  // that several services run side by side with their own configuration.
  std::string configFile = {};
  // Not empty: the program sees this directory as /run, in a mount
  // namespace of its own (root, in the sandbox): a test's socket stands in
  // for /run/systemd/journal/socket, and no entry reaches a real journal.
  std::string runDir = {};
};

class Process {
 public:
  explicit Process(std::vector<std::string> argv, const ProcessOptions& options = {});
  // Kills the process if it still runs, and fails the current test when
  // the program's standard error holds a sanitizer report.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int sig) const;
  pid_t pid() const { return pid_; }
  // Exit status (or 128+signal), or nullopt when it did not end in time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();

  std::string stderrText() const;
  std::string stdoutText() const;
  // Waits until the program's main thread waits for its stop signals with
  // sigwait, so that a stop signal no longer has its default effect; false
  // on time-out.
  bool waitForStopSignalsTaken(std::chrono::milliseconds timeout) const;
  // Waits until stderr contains `needle` `count` times; false on time-out.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout, int count = 1) const;

 private:
  std::string argv0_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// The first line of a sanitizer report (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer, ThreadSanitizer) in text, or empty. Sanitizer
// builds write reports to files of their own (log_path); this catches those
// that reach standard error all the same.
std::string sanitizerReportLine(const std::string& text);

// Number of non-overlapping occurrences of needle in text.
int countOccurrences(const std::string& text, const std::string& needle);

// The service binary under test (TARNVALE_BINARY).
std::string serviceBinary();

}  // namespace tarnvale::testing
