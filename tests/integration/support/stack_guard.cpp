/*
 * Disturbs the servers of the local test stack and puts them back: guard objects stop, freeze or
 * restart a server when built and undo it in their destructors. Stopping and starting go through
 * the stack script by runStack(), while freezing signals the process that stackServerPid() finds.
 * StoppedServer and FrozenServer record a failed stop or freeze as a test failure, and the test
 * goes on.
 */
#include "support/stack_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/test_env.h"

namespace tarnvale::testing {

// The shell applies `environment`, such as NAME=value, to this one command. Only exit status 0
// counts as success.
bool runStack(const std::string& args, const std::string& environment) {
  const std::string command =
      fmt::format("{} {}/scripts/stack {} >/dev/null 2>&1", environment, env("TARNVALE_REPO"), args);
  return std::system(command.c_str()) == 0;
}

namespace {

// The process's one-letter state (R, S, T, Z, ...), or 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name stands in parentheses and may itself hold ") ", so the last one is taken: "12 (a) b)
  // S 1" gives S.
  const auto close = stat.rfind(") ");
  return close == std::string::npos ? 0 : stat[close + 2];
}

std::string processName(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

bool isLiveServer(pid_t pid, const std::string& program) {
  const char state = processState(pid);
  // A zombie keeps its /proc entry but serves nothing.
  return state != 0 && state != 'Z' && processName(pid) == program;
}

}  // namespace

pid_t stackServerPid(const std::string& name) {
  const std::string dir = env("TARNVALE_STACK_DIR");
  const std::string file = name == "mariadb"     ? dir + "/mariadb/mariadbd.pid"
                           : name == "mosquitto" ? dir + "/mosquitto/mosquitto.pid"
                                                 : dir + "/smtp/smtp.pid";
  const std::string program = name == "mariadb" ? "mariadbd" : name == "mosquitto" ? "mosquitto" : "python3";
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  // The name check rejects a stale pid that a program of another name now has.
  if (pid > 0 && isLiveServer(pid, program)) return pid;
  // The pid file is behind (the server was started again): the sandbox's
  // own process table has the one server of that name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string base = entry.path().filename().string();
    if (base.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t candidate = std::stoi(base);
    if (isLiveServer(candidate, program)) return candidate;
  }
  return -1;
}

StoppedServer::StoppedServer(std::string name) : name_(std::move(name)) { EXPECT_TRUE(stop()) << name_; }

StoppedServer::~StoppedServer() {
  // A test that has already called restart() with success leaves nothing to do here.
  if (down_) {
    EXPECT_TRUE(restart()) << name_;
  }
}

bool StoppedServer::restart() {
  down_ = !runStack("start-one " + name_);
  return !down_;
}

bool StoppedServer::stop() {
  // Set before the command, so that the destructor starts the server again even when stopping
  // failed.
  down_ = true;
  return runStack("stop-one " + name_);
}

FrozenServer::FrozenServer(std::string name) : name_(std::move(name)), pid_(stackServerPid(name_)) {
  EXPECT_GT(pid_, 0) << name_;
  // The test for pid_ > 0 matters: kill with -1 would signal every process it may reach.
  frozen_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
  EXPECT_TRUE(frozen_) << name_;
  // Stopped only once the kernel says so, not when the signal is sent.
  for (int i = 0; i < 200 && frozen_ && processState(pid_) != 'T'; ++i) ::usleep(10000);
  // The loop above gives up after 200 waits of 10 ms, about 2 seconds.
  EXPECT_EQ(processState(pid_), 'T') << name_ << " (pid " << pid_ << ") did not stop";
}

FrozenServer::~FrozenServer() { thaw(); }

void FrozenServer::thaw() {
  if (frozen_) ::kill(pid_, SIGCONT);
  frozen_ = false;
}

unsigned long long directoryBytes(const std::string& dir) {
  unsigned long long total = 0;
  std::error_code ec;
  // A directory that cannot be opened gives an empty range and so 0 bytes.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

DatabaseOnSmallDisk::DatabaseOnSmallDisk(unsigned long long bytes) {
  if (!runStack("stop-one mariadb")) return;
  started_ = runStack("start-one mariadb", fmt::format("TARNVALE_STACK_DB_TMPFS={}", bytes));
}

DatabaseOnSmallDisk::~DatabaseOnSmallDisk() {
  // The constructor's size variable is not passed this time, and both steps run even when the
  // constructor did not get the database up.
  EXPECT_TRUE(runStack("stop-one mariadb"));
  EXPECT_TRUE(runStack("start-one mariadb"));
}

std::string DatabaseOnSmallDisk::dataDir() const { return env("TARNVALE_STACK_DIR") + "/mariadb/data"; }

}  // namespace tarnvale::testing
