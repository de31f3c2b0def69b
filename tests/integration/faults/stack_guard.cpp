/*
 * Takes single servers of the test stack away and gives them back, through the repository's stack
 * script or by signals to the process. Each guard disturbs its server when constructed and undoes
 * that when destroyed, so a test that returns early still has its server repaired.
 */
#include "stack_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace tarnvale::testing {

bool runStack(const std::string& args, const std::string& environment) {
  const std::string command =
      fmt::format("{} {}/scripts/stack {} >/dev/null 2>&1", environment, env("TARNVALE_REPO"), args);
  return std::system(command.c_str()) == 0;
}

pid_t stackServerPid(const std::string& name) {
  const std::string dir = env("TARNVALE_STACK_DIR");
  const std::string file = name == "mariadb"     ? dir + "/mariadb/mariadbd.pid"
                           : name == "mosquitto" ? dir + "/mosquitto/mosquitto.pid"
                                                 : dir + "/smtp/smtp.pid";
  std::ifstream in(file);
  // If the file cannot be opened, the read leaves this -1 in place. FrozenDatabase signals only
  // positive ids, because kill() with 0 or -1 addresses a whole set of processes.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

StoppedServer::StoppedServer(std::string name) : name_(std::move(name)) { EXPECT_TRUE(stop()) << name_; }

StoppedServer::~StoppedServer() {
  if (down_) {
    EXPECT_TRUE(restart()) << name_;
  }
}

bool StoppedServer::restart() {
  down_ = !runStack("start-one " + name_);
  return !down_;
}

bool StoppedServer::stop() {
  // Set before the script runs, so that a stop that fails half way is still followed by a restart
  // in the destructor.
  down_ = true;
  return runStack("stop-one " + name_);
}

FrozenDatabase::FrozenDatabase() : pid_(stackServerPid("mariadb")) {
  EXPECT_GT(pid_, 0);
  frozen_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
  EXPECT_TRUE(frozen_);
}

FrozenDatabase::~FrozenDatabase() { thaw(); }

void FrozenDatabase::thaw() {
  if (frozen_) ::kill(pid_, SIGCONT);
  frozen_ = false;
}

unsigned long long directoryBytes(const std::string& dir) {
  unsigned long long total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

DatabaseOnSmallDisk::DatabaseOnSmallDisk(unsigned long long bytes) {
  if (!runStack("stop-one mariadb")) return;
  // The prefix sets the variable for this one command; the destructor's start goes without it.
  started_ = runStack("start-one mariadb", fmt::format("TARNVALE_STACK_DB_TMPFS={}", bytes));
}

DatabaseOnSmallDisk::~DatabaseOnSmallDisk() {
  EXPECT_TRUE(runStack("stop-one mariadb"));
  EXPECT_TRUE(runStack("start-one mariadb"));
}

std::string DatabaseOnSmallDisk::dataDir() const { return env("TARNVALE_STACK_DIR") + "/mariadb/data"; }

}  // namespace tarnvale::testing
