// What an operator reads when the broker refuses or drops the connection.
#include "mqtt/client_error.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cerrno>

namespace tarnvale::mqtt {
namespace {

// Keeps a long outage from filling the log: the same reason is told at its first failure and then
// at each hundredth.
TEST(ConnectFailureReporter, TellsTheFirstFailureEachChangeAndEveryHundredth) {
  ConnectFailureReporter reporter;
  EXPECT_TRUE(reporter.shouldReport("connection refused"));
  int told = 0;
  // The call above was attempt 1, so this loop covers 2 to 250 and passes the counts 100 and 200.
  for (int attempt = 2; attempt <= 250; ++attempt) told += reporter.shouldReport("connection refused") ? 1 : 0;
  EXPECT_EQ(told, 2) << "the 100th and the 200th";
  EXPECT_TRUE(reporter.shouldReport("not authorised")) << "a new reason";
  EXPECT_FALSE(reporter.shouldReport("not authorised"));
  // Forgets the last reason too; without that the same text would count as a repeat and stay
  // silent.
  reporter.reset();
  EXPECT_TRUE(reporter.shouldReport("not authorised")) << "after a connection, the first failure is told again";
}

TEST(ClientError, ReasonsNameTheBrokersAnswer) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // The second argument of libraryErrorReason is an errno value, which picks the text where the
  // library reports MOSQ_ERR_ERRNO; the other library errors here are named by their own code.
  const Case cases[] = {
      {connackReason(4), "bad user name or password"},
      {connackReason(5), "not authorised"},
      {connackReason(3), "broker unavailable"},
      {connackReason(1), "unacceptable protocol version"},
      {libraryErrorReason(MOSQ_ERR_ERRNO, ECONNREFUSED), "connection refused"},
      {libraryErrorReason(MOSQ_ERR_ERRNO, ETIMEDOUT), "time-out"},
      {libraryErrorReason(MOSQ_ERR_CONN_LOST, 0), "connection closed by the broker"},
      {libraryErrorReason(MOSQ_ERR_KEEPALIVE, 0), "no answer to keep-alive pings"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace tarnvale::mqtt
