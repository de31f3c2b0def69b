/*
 * Connects a broker client to handlers that append to a recorder, through a delivery lane, so that
 * the test thread can wait for messages handled on another thread. The constructor fills the
 * settings and the subscription table; startRun reads both, so a change to either must come before
 * it. Teardown runs the other way: connecting ends, then the client goes, then the lane, and the
 * captured log is checked last.
 */
#include "broker_fixture.h"

#include <cstdlib>
#include <utility>

#include "logging/logger.h"
#include "mqtt/default_handler.h"
#include "support/mqtt_test_client.h"
#include "support/test_env.h"

namespace tarnvale::mqtt::testing {

using tarnvale::testing::env;
using tarnvale::testing::MqttTestClient;

void Recorder::add(Delivery d) {
  {
    // The lock ends before the notification, so a woken waiter does not find the mutex still held.
    std::lock_guard lock(mu_);
    deliveries_.push_back(std::move(d));
  }
  changed_.notify_all();
}

std::vector<Delivery> Recorder::all() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

// `done` runs with mu_ held, so it must look only at the vector it is given: calling all() from it
// would lock the same mutex twice. A timeout returns the predicate's last value.
bool Recorder::waitUntil(const std::function<bool(const std::vector<Delivery>&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(deliveries_); });
}

bool Recorder::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([n](const std::vector<Delivery>& d) { return d.size() >= n; }, timeout);
}

void Recorder::clear() {
  std::lock_guard lock(mu_);
  deliveries_.clear();
}

BrokerTest::BrokerTest() {
  password_ = env("TARNVALE_TEST_MQTT_PASS");
  settings_.host = "127.0.0.1";
  settings_.port = 1883;
  settings_.clientId = "tarnvale";
  settings_.username = env("TARNVALE_TEST_MQTT_USER");
  settings_.password = password_;
  for (int slot = 0; slot < kRouteCount; ++slot) {
    // `slot` is captured by value because the handler runs long after the loop variable is gone.
    table_.push_back({kRoutes[slot].filter, kRoutes[slot].qos, [this, slot](const Message& m) {
                        recorder_.add({slot, m.topic, m.payload});
                      }});
  }
}

BrokerTest::~BrokerTest() {
  stopRun();
  // The client goes before the lanes because its message callback holds a plain pointer to them.
  client_.reset();
  lanes_.reset();
  const auto text = log_.text();
  EXPECT_EQ(text.find(password_), std::string::npos) << "the broker password reached the log";
  // Comes after the password check, so a failure there prints the log too.
  if (HasFailure() || std::getenv("TARNVALE_TEST_SHOW_LOG") != nullptr)
    std::fprintf(stderr, "--- service log ---\n%s--- end ---\n", text.c_str());
}

void BrokerTest::useBroker(const std::string& host, std::uint16_t port) {
  settings_.host = host;
  settings_.port = port;
}

void BrokerTest::setHandler(int slot, Handler handler) {
  table_.at(static_cast<std::size_t>(slot)).handler = std::move(handler);
}

void BrokerTest::startRun() {
  lanes_ = std::make_unique<Lanes>(1, table_, defaultMessageHandler, metrics_, *clock_);
  std::vector<TopicFilter> filters;
  for (const auto& s : table_) filters.push_back({s.filter, s.qos});
  auto made = initMQTT(
      settings_, filters, [lanes = lanes_.get()](Message m) { lanes->deliver(std::move(m)); }, *clock_, metrics_);
  // On failure this returns with running_ still false, so the destructor's stopRun does nothing.
  ASSERT_FALSE(made.error) << made.error->text();
  client_ = std::move(made.value);
  if (intakeFull_) client_->setIntakeGate([full = intakeFull_](std::size_t) { return full(); });
  client_->start();
  running_ = true;
}

void BrokerTest::stopRun() {
  if (!running_) return;
  // Cleared first, so the destructor's call is a no-op after a test's own stopRun.
  running_ = false;
  client_->stopConnecting(clock_->now() + std::chrono::seconds(10));
}

void BrokerTest::mark(const std::string& what) { TV_INFO("test: {}", what); }

void BrokerTest::stack(const std::string& action) {
  const std::string command = env("TARNVALE_REPO") + "/scripts/stack " + action + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void BrokerTest::awaitSubscriptions() {
  MqttTestClient device(MqttTestClient::deviceAccount("probe"));
  const int last = kRouteCount - 1;
  const auto probeSeen = [last](const std::string& payload) {
    return [last, payload](const std::vector<Delivery>& d) {
      for (const auto& x : d) {
        if (x.slot == last && x.payload == payload) return true;
      }
      return false;
    };
  };
  const auto isProbe = [last](const std::vector<Delivery>& d) {
    for (const auto& x : d) {
      if (x.slot == last && x.payload.rfind("probe-", 0) == 0) return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + 20s;
  int sent = 0;
  bool seen = false;
  // A probe sent before the subscription exists is lost, so a new one goes out every 300 ms. If
  // probe-2 is seen only after probe-3 was sent, `sent` is 3 and the wait below is for probe-3.
  while (!seen && Clock::now() < deadline) {
    device.publish(kRoutes[last].sample, "probe-" + std::to_string(++sent), 2);
    seen = recorder_.waitUntil(isProbe, 300ms);
  }
  ASSERT_TRUE(seen) << "the subscriptions never took effect";
  // Once one probe got through, every later one does (same publisher, same
  // topic, in order): wait for the last so that none arrives after clear().
  ASSERT_TRUE(recorder_.waitUntil(probeSeen("probe-" + std::to_string(sent)), 10s));
  recorder_.clear();
}

}  // namespace tarnvale::mqtt::testing
