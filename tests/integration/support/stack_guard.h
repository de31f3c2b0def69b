#pragma once
// Faults done to the local stack's servers, each undone when its guard goes
// out of scope, whether the test passed or not: every fault test leaves the
// stack as it found it.
#include <sys/types.h>

#include <string>

namespace tarnvale::testing {

// Runs scripts/stack with `args` ("NAME=value ..." in `environment`); false
// when it failed.
bool runStack(const std::string& args, const std::string& environment = "");

// The pid of a running stack server ("mosquitto", "mariadb", "smtp").
pid_t stackServerPid(const std::string& name);

// Stops a stack server; the destructor starts it again if it is down.
class StoppedServer {
 public:
  explicit StoppedServer(std::string name);
  ~StoppedServer();
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;

  // Starts the server again now; false when that failed.
  bool restart();
  // Stops it again (for a relay that comes and goes).
  bool stop();

 private:
  std::string name_;
  bool down_ = false;
};

// A stack server stopped with SIGSTOP: it takes connections (the kernel
// does) and answers nothing until thawed. The destructor continues it.
class FrozenServer {
 public:
  explicit FrozenServer(std::string name);
  ~FrozenServer();
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

  void thaw();

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool frozen_ = false;
};

// The stack's MariaDB, frozen.
class FrozenDatabase : public FrozenServer {
 public:
  FrozenDatabase() : FrozenServer("mariadb") {}
};

// The stack's MariaDB restarted with its data directory on a tmpfs of
// `bytes` (a copy of the data); the destructor restarts it on its own data.
class DatabaseOnSmallDisk {
 public:
  explicit DatabaseOnSmallDisk(unsigned long long bytes);
  ~DatabaseOnSmallDisk();
  DatabaseOnSmallDisk(const DatabaseOnSmallDisk&) = delete;
  DatabaseOnSmallDisk& operator=(const DatabaseOnSmallDisk&) = delete;

  bool started() const { return started_; }
  // The data directory (the tmpfs mount point).
  std::string dataDir() const;

 private:
  bool started_ = false;
};

// Bytes the files under `dir` take.
unsigned long long directoryBytes(const std::string& dir);

}  // namespace tarnvale::testing
