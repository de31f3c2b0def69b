#pragma once
// Runs a broker client against the local stack's mosquitto, with the service
// log captured, one delivery lane, and a subscription table whose seven
// handlers record what they receive. Its timers read the system clock, or a
// fake one the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "metrics/metrics.h"
#include "mqtt/broker_client.h"
#include "mqtt/lanes.h"
#include "mqtt/subscription.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tarnvale::mqtt::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The service's seven filters and QoS, in subscription order, with a sample
// topic each.
struct Route {
  const char* filter;
  int qos;
  const char* sample;
};
inline constexpr Route kRoutes[] = {
    {"+/devid/+/notify/network/modem/revision", 2, "local/devid/T1/notify/network/modem/revision"},
    {"+/+/+/notify/boot", 2, "local/devid/T1/notify/boot"},
    {"+/+/+/report/config", 0, "east/aggid/T2/report/config"},
    {"+/+/+/notify/config/md5", 0, "local/devid/T1/notify/config/md5"},
    {"+/+/+/report/config/md5", 0, "local/devid/T1/report/config/md5"},
    {"+/+/+/report/file/+/md5", 0, "local/devid/T1/report/file/nat/md5"},
    {"+/+/+/cmd/file/+/content/md5", 2, "local/aggid/T2/cmd/file/firewall/content/md5"},
};
inline constexpr int kRouteCount = static_cast<int>(std::size(kRoutes));

// The client's "Connected" entry (the line's function field, onConnected,
// holds the word too).
inline constexpr const char* kConnected = " Connected\n";

struct Delivery {
  int slot;
  std::string topic;
  std::string payload;
};

// What the handlers received, in the order they ran.
class Recorder {
 public:
  void add(Delivery d);
  std::vector<Delivery> all() const;
  bool waitUntil(const std::function<bool(const std::vector<Delivery>&)>& done,
                 std::chrono::milliseconds timeout) const;
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;  // guarded by mu_
};

class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest();
  ~BrokerTest() override;

  // Points the client at another broker address (before startRun).
  void useBroker(const std::string& host, std::uint16_t port);
  // Replaces the handler of one slot (before startRun); it should record too.
  void setHandler(int slot, Handler handler);
  // The client's timers read `fakeClock_` (before startRun).
  void useFakeClock() { clock_ = &fakeClock_; }
  // The client reads nothing while `full` says so (before startRun).
  void setIntakeGate(std::function<bool()> full) { intakeFull_ = std::move(full); }
  // Makes the client and starts it, as start-up does.
  void startRun();
  // The client made by startRun.
  BrokerClient& client() { return *client_; }
  // Ends the client's attempts to connect, as shutdown does.
  void stopRun();

  // Waits for `needle` to appear `times` times in the service log.
  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout, int times = 1) const {
    return log_.waitFor(needle, timeout, times);
  }
  std::string logText() const { return log_.text(); }
  // Writes a line into the service log, to order test actions among its lines.
  static void mark(const std::string& what);

  // Stops or starts the stack's mosquitto.
  static void stack(const std::string& action);

  // Waits until the seven subscriptions are in place: publishes on the last
  // one subscribed until its handler sees the probe.
  void awaitSubscriptions();

  std::string password_;
  ClientSettings settings_;
  Recorder recorder_;
  tarnvale::testing::FakeClock fakeClock_;
  metrics::Metrics metrics_;

 private:
  tarnvale::testing::LogCapture log_{5};  // debug: the default handler's lines too
  std::vector<Subscription> table_;
  std::unique_ptr<Lanes> lanes_;
  SystemClock systemClock_;
  tarnvale::Clock* clock_ = &systemClock_;
  std::function<bool()> intakeFull_;
  std::unique_ptr<BrokerClient> client_;
  bool running_ = false;
};

}  // namespace tarnvale::mqtt::testing
