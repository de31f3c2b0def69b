// The real binary under a stand-in for systemd's notification socket: READY=1
// once the database is open and the broker connection is up, STATUS= lines,
// watchdog heartbeats from the delivery path, STOPPING=1 at shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/notify_socket.h"
#include "support/process.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using std::chrono::seconds;

// The fixture's socket takes the place of systemd's, and its path reaches the service through
// NOTIFY_SOCKET. Tests read the messages in the order they were sent: until() gives those up to
// and including the one looked for, so back() is the match, and an empty result means it never
// came. Each call continues where the last one stopped, so the calls must follow the order of the
// service's life.
class Notify : public ::testing::Test {
 protected:
  void TearDown() override { std::remove("/etc/tarnvale.json"); }

  // WATCHDOG_USEC is in microseconds, so the default asks for a sign of life within one second.
  // The false means that standard error is not the journal stream.
  ProcessOptions underSystemd(const std::string& watchdogUsec = "1000000") const {
    return ProcessOptions{{"NOTIFY_SOCKET=" + socket_.path(), "WATCHDOG_USEC=" + watchdogUsec}, false};
  }

  NotifySocket socket_;
};

bool anyContains(const std::vector<std::string>& messages, const std::string& needle) {
  for (const auto& m : messages) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Notify, ReadyOnceConnectedThenHeartbeatsThenStopping) {
  writeServiceConfig(stackConfig(4));
  Process p({serviceBinary()}, underSystemd());
  const auto untilReady = socket_.until("READY=1", seconds(30));
  ASSERT_FALSE(untilReady.empty()) << p.stderrText();
  EXPECT_EQ(untilReady.back(), "READY=1\nSTATUS=broker connected, 0 messages handled");
  // The log is read without waiting, so the line must have been written before READY=1 arrived.
  EXPECT_NE(p.stderrText().find("Connected\n"), std::string::npos) << "ready only after the broker connection";
  // The second round shows that the heartbeat repeats and is not sent just once.
  for (int i = 0; i < 2; ++i) {
    const auto beats = socket_.until("WATCHDOG=1", seconds(20));
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats.back(), "WATCHDOG=1");
  }
  p.signal(SIGTERM);
  EXPECT_FALSE(socket_.until("STOPPING=1", seconds(20)).empty());
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  // The log is what it is without systemd.
  EXPECT_EQ(p.stderrText().find("<6>"), std::string::npos);
}

TEST_F(Notify, NoReadyWhileTheBrokerCannotBeReached) {
  std::string cfg = stackConfig(4);
  // Only the port changes, 11 characters from the key to the last digit, so the service keeps
  // trying an address where no broker answers.
  cfg.replace(cfg.find("\"port\":1883"), 11, "\"port\":1");
  writeServiceConfig(cfg);
  Process p({serviceBinary()}, underSystemd());
  const auto first = socket_.until("STATUS=", seconds(20));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), "STATUS=broker not connected, 0 messages handled");
  ASSERT_TRUE(p.waitForStderr("connecting 127.0.0.1:1\n", seconds(20), 2)) << p.stderrText();
  p.signal(SIGTERM);
  const auto rest = socket_.until("STOPPING=1", seconds(20));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "STOPPING=1");
  // Both batches are searched, which covers the time from start-up to STOPPING=1.
  EXPECT_FALSE(anyContains(first, "READY=1"));
  EXPECT_FALSE(anyContains(rest, "READY=1"));
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
}

TEST_F(Notify, FailedStartUpSendsNothing) {
  std::remove("/etc/tarnvale.json");
  Process p({serviceBinary()}, underSystemd());
  ASSERT_EQ(p.waitExit(seconds(10)), 1);
  // The process has ended, so anything it sent would already be queued and no waiting time is
  // needed.
  EXPECT_EQ(socket_.next(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace tarnvale::testing
