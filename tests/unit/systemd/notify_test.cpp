#include "systemd/notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/service_status.h"
#include "support/notify_socket.h"

namespace tarnvale::systemd {
namespace {

using std::chrono::seconds;
using testing::NotifySocket;

// The service reads NOTIFY_SOCKET and WATCHDOG_USEC once, at the first
// notification; so does this whole test program.
TEST(Notify, MessagesReachTheSocketAndTheWatchdogIsRateLimited) {
  NotifySocket socket;
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1), 0);
  // An hour: the second heartbeat below comes far inside a quarter of it.
  ASSERT_EQ(::setenv("WATCHDOG_USEC", "3600000000", 1), 0);
  ::unsetenv("WATCHDOG_PID");
  ASSERT_TRUE(notifying());

  ready("broker connected,\n0 messages handled");
  EXPECT_EQ(socket.next(seconds(10)), "READY=1\nSTATUS=broker connected, 0 messages handled");
  watchdogHeartbeat(systemClock().now());
  EXPECT_EQ(socket.next(seconds(10)), "WATCHDOG=1");
  watchdogHeartbeat(systemClock().now());
  watchdogHeartbeat(systemClock().now());
  status("marker");
  EXPECT_EQ(socket.next(seconds(10)), "STATUS=marker") << "heartbeats within the interval add nothing";
  stopping();
  EXPECT_EQ(socket.next(seconds(10)), "STOPPING=1");
}

TEST(StatusText, NamesTheBrokerStateAndTheMessagesHandled) {
  metrics::Snapshot s;
  EXPECT_EQ(app::statusText(s), "broker not connected, 0 messages handled");
  s.brokerConnected = true;
  s.messagesReceived[0] = 40;
  s.messagesReceived[3] = 2;
  EXPECT_EQ(app::statusText(s), "broker connected, 42 messages handled");
}

}  // namespace
}  // namespace tarnvale::systemd
