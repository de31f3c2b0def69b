/*
 * Starts a program in a forked child, sends its output to two files in a temporary directory and
 * lets a test poll those files and the exit status. The child redirects its descriptors, sets the
 * environment, arranges its mounts and then execs, while the parent goes on as soon as fork
 * returns. The child is reaped and status_ set in running(), which waitExit() and the destructor
 * go through. The text waits reread the files by path, so they work during and after the run.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/test_env.h"

namespace tarnvale::testing {
namespace {
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

Process::Process(std::vector<std::string> argv, const ProcessOptions& options) {
  if (!argv.empty()) argv0_ = argv[0];
  char tmpl[] = "/tmp/tarnvale-proc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string out = dir_ + "/stdout";
  const std::string err = dir_ + "/stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    for (const auto& assignment : options.env) ::putenv(const_cast<char*>(assignment.c_str()));
    struct stat st {};
    // This runs after the redirection, so descriptor 2 is the capture file. Device 5 and inode 77
    // give "5:77".
    if (options.stderrIsJournal && ::fstat(2, &st) == 0) {
      const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      ::setenv("JOURNAL_STREAM", id.c_str(), 1);
    }
    if (!options.configFile.empty() || !options.runDir.empty()) {
      // The private remount keeps the bind mounts below from spreading to the parent's namespace
      // where / is shared. Exit status 126 means the mounts failed, 127 that execv did.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(126);
      }
    }
    if (!options.configFile.empty() &&
        ::mount(options.configFile.c_str(), "/etc/tarnvale.json", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(126);
    }
    if (!options.runDir.empty() && ::mount(options.runDir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(126);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(5));
  }
  // Read once the process has been waited for and before the files go, so that a report written at
  // exit is included.
  const std::string err = stderrText();
  if (const std::string line = sanitizerReportLine(err); !line.empty()) {
    ADD_FAILURE() << argv0_ << ": sanitizer report on standard error: " << line << "\n" << err;
  }
  std::remove((dir_ + "/stdout").c_str());
  std::remove((dir_ + "/stderr").c_str());
  ::rmdir(dir_.c_str());
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

bool Process::running() {
  // waitpid hands out an exit status once, so it is kept here for later calls.
  if (status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string Process::stderrText() const { return readFile(dir_ + "/stderr"); }
std::string Process::stdoutText() const { return readFile(dir_ + "/stdout"); }

bool Process::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout, int count) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each round counts from the start of the output, so text written before the call counts towards
  // `count`.
  while (countOccurrences(stderrText(), needle) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Process::waitForStopSignalsTaken(std::chrono::milliseconds timeout) const {
  // The main thread sleeps in sigwait. Its blocked-signal mask tells nothing
  // here: inside sigwait the kernel unblocks the awaited signals, and start-up
  // blocks them for a moment while it starts a thread.
  const std::string wchan = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/wchan";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // wchan names the kernel function the thread sleeps in; a substring search also accepts a
  // prefixed name.
  while (readFile(wchan).find("sigtimedwait") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string sanitizerReportLine(const std::string& text) {
  static constexpr std::array<std::string_view, 4> kMarkers{"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                            "WARNING: ThreadSanitizer", "runtime error:"};
  // When several markers are present, their order in the array decides, not their position in the
  // text.
  for (const auto marker : kMarkers) {
    const auto at = text.find(marker);
    if (at == std::string::npos) continue;
    const auto begin = text.rfind('\n', at);
    const auto start = begin == std::string::npos ? 0 : begin + 1;
    // With no newline after the marker the length is huge and substr stops at the end of the text,
    // so an unfinished last line is returned too.
    return text.substr(start, text.find('\n', at) - start);
  }
  return {};
}

int countOccurrences(const std::string& text, const std::string& needle) {
  // find matches an empty needle at the same place again and again, so the loop below would not
  // end.
  if (needle.empty()) return 0;
  int n = 0;
  // "aaaa" holds "aa" twice, as the search resumes after the whole match.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

std::string serviceBinary() {
  if (const char* path = std::getenv("TARNVALE_BINARY")) return path;
  // Test programs live under <build>/tests/...; the service at <build>/tarnvale.
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) throw std::runtime_error("cannot locate the test program");
  self.resize(static_cast<std::size_t>(n));
  // /b/tests/integration/x gives /b/tarnvale.
  return self.substr(0, self.rfind("/tests/")) + "/tarnvale";
}

}  // namespace tarnvale::testing
