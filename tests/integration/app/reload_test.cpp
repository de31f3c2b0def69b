// SIGHUP on the real binary: the configuration file is read again, the log
// level changes at once without a new broker connection, keys that need a
// restart are named, a broken file keeps the service as it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/stack_guard.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using std::chrono::seconds;

class Reload : public ::testing::Test {
 protected:
  void TearDown() override { std::remove("/etc/tarnvale.json"); }
};

std::string withWorkers(std::string cfg, int workers) {
  return cfg.insert(1, "\"workers\":" + std::to_string(workers) + ",");
}

TEST_F(Reload, LogLevelChangesAtOnceWithoutReconnecting) {
  struct Case {
    int from, to;
    bool infoAfter;  // info lines written after the reload
  };
  for (const Case c : {Case{3, 4, true}, Case{4, 0, false}, Case{4, 6, true}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    writeServiceConfig(stackConfig(c.from));
    Process p({serviceBinary()});
    ASSERT_TRUE(p.waitForStopSignalsTaken(seconds(20)));
    if (c.from >= 4) {
      ASSERT_TRUE(p.waitForStderr(" Connected\n", seconds(20)));
    }
    writeServiceConfig(stackConfig(c.to));
    p.signal(SIGHUP);
    if (c.infoAfter) {
      ASSERT_TRUE(p.waitForStderr("reload: /etc/tarnvale.json read again, logLevel " + std::to_string(c.to) + "\n",
                                  seconds(20)));
    } else {
      // Nothing is written at level 0: a second SIGHUP proves the first one
      // was taken (the process still runs and waits for signals).
      p.signal(SIGHUP);
      ASSERT_TRUE(p.waitForStopSignalsTaken(seconds(20)));
    }
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(seconds(20)), 0);
    const std::string err = p.stderrText();
    EXPECT_EQ(err.find("tarnvale exit\n") != std::string::npos, c.infoAfter) << err;
    // The broker connection made at start-up is kept.
    EXPECT_LE(countOccurrences(err, "connecting 127.0.0.1:1883\n"), 1) << err;
    EXPECT_EQ(err.find("Connect lost"), std::string::npos) << err;
    EXPECT_EQ(err.find("changed, it takes effect"), std::string::npos) << err;
  }
}

TEST_F(Reload, ChangedKeysThatNeedARestartAreNamed) {
  const std::string before = stackConfig(4);
  writeServiceConfig(before);
  Process p({serviceBinary()});
  ASSERT_TRUE(p.waitForStderr(" Connected\n", seconds(20)));
  std::string after = withWorkers(before, 3);
  const std::string password = env("TARNVALE_TEST_MQTT_PASS");
  after.replace(after.find(password), password.size(), "a-new-broker-password");
  writeServiceConfig(after);
  p.signal(SIGHUP);
  ASSERT_TRUE(p.waitForStderr("warning reload.cpp:", seconds(20), 2));
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  const std::string err = p.stderrText();
  EXPECT_EQ(countOccurrences(err, "reload: workers changed, it takes effect at the next restart\n"), 1) << err;
  EXPECT_EQ(countOccurrences(err, "reload: mqtt.password changed, it takes effect at the next restart\n"), 1) << err;
  EXPECT_EQ(err.find("a-new-broker-password"), std::string::npos) << err;
  EXPECT_EQ(err.find(password), std::string::npos) << err;
}

// Whether `pid` runs the service and its main thread has SIGHUP blocked:
// start-up has begun. The program comes first: under ThreadSanitizer a
// forked child starts with nearly every signal blocked until the sanitizer's
// runtime restores its mask, so the test program's own copy, not yet the
// service, can show SIGHUP blocked; a SIGHUP sent then ends it before it
// runs the service (its default action, once the mask is restored).
bool hangUpBlocked(pid_t pid, const std::string& binary) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  if (std::filesystem::read_symlink(proc + "/exe", error) != std::filesystem::weakly_canonical(binary, error)) {
    return false;
  }
  std::ifstream status(proc + "/task/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & 1U) != 0;
  }
  return false;
}

TEST_F(Reload, SignalDuringStartUpIsTakenOnceStartUpIsDone) {
  writeServiceConfig(stackConfig(4));
  const std::string binary = serviceBinary();
  std::optional<Process> p;
  {
    // Start-up waits for the frozen database, with SIGHUP held back.
    FrozenDatabase frozen;
    p.emplace(std::vector<std::string>{binary});
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (!hangUpBlocked(p->pid(), binary) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(hangUpBlocked(p->pid(), binary)) << p->stderrText();
    p->signal(SIGHUP);
  }
  ASSERT_TRUE(p->waitForStderr("reload: /etc/tarnvale.json read again, logLevel 4\n", seconds(60))) << p->stderrText();
  ASSERT_TRUE(p->running());
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(seconds(20)), 0);
}

TEST_F(Reload, BrokenFileKeepsTheRunningSettings) {
  constexpr std::string_view kSecret = "S3cr3t-in-a-broken-file";
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"logLevel":0,"db":{"password":")" + std::string(kSecret) + "\\q\"}}", "reload: config: line 1, column "},
      {R"({"logLevel":"0"})", "reload: config: cannot use string as a number for logLevel"},
      {R"({"logLevel":0,"workers":65})", "reload: config: workers 65 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeServiceConfig(stackConfig(4));
    Process p({serviceBinary()});
    ASSERT_TRUE(p.waitForStderr(" Connected\n", seconds(20)));
    writeServiceConfig(c.json);
    p.signal(SIGHUP);
    ASSERT_TRUE(p.waitForStderr("; the running settings stay\n", seconds(20)));
    ASSERT_TRUE(p.running());
    // Still at level 4: the exit lines are written.
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(seconds(20)), 0);
    const std::string err = p.stderrText();
    EXPECT_EQ(countOccurrences(err, "error reload.cpp:"), 1) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("tarnvale exit\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(kSecret.substr(0, 6)), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tarnvale::testing
