// What the connection itself looks like to the broker and to an operator:
// the socket's options, and why a refused attempt failed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "broker_fixture.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;

TEST_F(BrokerTest, RepliesAreNotHeldBackByNagle) {
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  const int fd = client().socket();
  ASSERT_GE(fd, 0);
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

TEST_F(BrokerTest, AWrongPasswordIsReportedAtTheFirstFailedAttempt) {
  const std::string wrong = "Wr0ng-" + password_;
  settings_.password = wrong;
  startRun();
  ASSERT_TRUE(waitForLog("connect failed: ", 10s));
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:1883", 10s, 2));
  stopRun();
  const auto text = logText();
  EXPECT_EQ(countOccurrences(text, "warning broker_client.cpp"), 1) << "the same reason is told once";
  EXPECT_EQ(countOccurrences(text, "connect failed: not authorised\n"), 1);
  EXPECT_EQ(countOccurrences(text, kConnected), 0);
  EXPECT_EQ(text.find(wrong), std::string::npos);
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
