// Delivery lanes: one device's messages in order, different devices side by
// side, and a bounded stop.
#include "mqtt/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/topic_kind.h"
#include "mqtt/batch_run.h"
#include "support/fake_clock.h"

namespace tarnvale::mqtt {
namespace {

std::size_t laneOfTopic(const std::string& topic, std::size_t count) {
  return Lanes::laneOf(Message{topic, ""}, count);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string bootOf(int device) { return "local/devid/D" + std::to_string(device) + "/notify/boot"; }

TEST(Lanes, ATopicsLaneIsThatOfItsDeviceId) {
  constexpr std::size_t kLanes = 4;
  EXPECT_EQ(laneOfTopic("local/devid/A7/notify/boot", kLanes), laneOfTopic("east/aggid/A7/report/config", kLanes));
  EXPECT_EQ(laneOfTopic("local/devid/A7/notify/boot", 1), 0u);
  EXPECT_EQ(laneOfTopic("unrelated", kLanes), 0u);
  EXPECT_EQ(laneOfTopic("a/b", kLanes), 0u);
  std::set<std::size_t> used;
  for (int d = 0; d < 64; ++d) used.insert(laneOfTopic(bootOf(d), kLanes));
  EXPECT_EQ(used.size(), kLanes) << "64 devices spread over every lane";
}

TEST(Lanes, EachDeviceKeepsItsOrderOverSeveralLanes) {
  constexpr int kDevices = 16;
  constexpr int kEach = 200;
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;  // guarded by mu
  std::atomic<int> handled{0};
  const std::vector<Subscription> table{{"+/+/+/notify/boot", 2, [&](const Message& m) {
                                           std::lock_guard lock(mu);
                                           seen[m.topic].push_back(std::stoi(m.payload));
                                           ++handled;
                                         }}};
  {
    metrics::Metrics metrics;
    Lanes lanes(4, table, nullptr, metrics, systemClock());
    for (int i = 0; i < kEach; ++i) {
      for (int d = 0; d < kDevices; ++d) lanes.deliver(Message{bootOf(d), std::to_string(i)});
    }
  }  // hands out everything before it goes
  EXPECT_EQ(handled.load(), kDevices * kEach);
  for (const auto& [topic, order] : seen) {
    SCOPED_TRACE(topic);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

// A handler that holds every message until released: shows which run side
// by side.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
  void pass() {
    std::unique_lock lock(mu);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool awaitInside(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

TEST(Lanes, DevicesOnDifferentLanesRunSideBySide) {
  Gate gate;
  const std::vector<Subscription> table{{"+/+/+/notify/boot", 2, [&](const Message&) { gate.pass(); }}};
  metrics::Metrics metrics;
  Lanes lanes(2, table, nullptr, metrics, systemClock());
  int a = 0;
  int b = 1;
  while (laneOfTopic(bootOf(b), 2) == laneOfTopic(bootOf(a), 2)) ++b;
  lanes.deliver(Message{bootOf(a), "1"});
  lanes.deliver(Message{bootOf(b), "1"});
  EXPECT_TRUE(gate.awaitInside(2)) << "the second device waited for the first";
  gate.release();
}

TEST(Lanes, WithOneLaneEveryMessageWaitsForTheOneBefore) {
  Gate gate;
  const std::vector<Subscription> table{{"+/+/+/notify/boot", 2, [&](const Message&) { gate.pass(); }}};
  metrics::Metrics metrics;
  Lanes lanes(1, table, nullptr, metrics, systemClock());
  lanes.deliver(Message{bootOf(0), "1"});
  lanes.deliver(Message{bootOf(1), "1"});
  ASSERT_TRUE(gate.awaitInside(1));
  {
    std::unique_lock lock(gate.mu);
    EXPECT_FALSE(gate.changed.wait_for(lock, 200ms, [&] { return gate.inside >= 2; }));
  }
  gate.release();
}

TEST(Lanes, DrainHandsOutWhatWasReceivedThenDropsTheRestAtTheDeadline) {
  tarnvale::testing::FakeClock clock;
  Gate gate;
  std::atomic<int> handled{0};
  const std::vector<Subscription> table{{"+/+/+/notify/boot", 2, [&](const Message& m) {
                                           if (m.payload == "hold") gate.pass();
                                           ++handled;
                                         }}};
  metrics::Metrics metrics;
  Lanes lanes(1, table, nullptr, metrics, clock);
  lanes.deliver(Message{bootOf(0), "hold"});
  ASSERT_TRUE(gate.awaitInside(1));
  for (int i = 0; i < 3; ++i) lanes.deliver(Message{bootOf(0), "queued"});
  {
    // The deadline is on the lanes' clock: an hour of it passes at once,
    // and the held message outlasts it.
    const auto deadline = clock.now() + 1h;
    const std::jthread later([&] { clock.advance(1h); });
    lanes.drain(deadline);
  }
  EXPECT_EQ(lanes.notHandled(), 3u);
  gate.release();
  lanes.deliver(Message{bootOf(0), "after the stop"});
  EXPECT_EQ(lanes.depth(), 1u);
}

// A worker still inside its handler at the deadline is left running and
// counted, an idle lane's is not, and what the late lane still queued
// counts as not handled.
TEST(Lanes, StopWorkersCountsTheWorkersLeftInsideAHandler) {
  tarnvale::testing::FakeClock clock;
  Gate gate;
  const std::vector<Subscription> table{{"+/+/+/notify/boot", 2, [&](const Message& m) {
                                           if (m.payload == "hold") gate.pass();
                                         }}};
  metrics::Metrics metrics;
  Lanes lanes(2, table, nullptr, metrics, clock);
  lanes.deliver(Message{bootOf(0), "hold"});
  ASSERT_TRUE(gate.awaitInside(1));
  lanes.deliver(Message{bootOf(0), "queued"});
  {
    const auto deadline = clock.now() + 1s;
    const std::jthread later([&] { clock.advance(1s); });
    EXPECT_EQ(lanes.stopWorkers(deadline), 1u);
  }
  EXPECT_EQ(lanes.notHandled(), 1u);
  gate.release();
}

// The delivery gauge shows what all lanes hold, not the depth of whichever
// lane reported last: one lane held up with messages queued behind it, the
// other lane's messages handled.
TEST(Lanes, TheDeliveryGaugeShowsTheSumOfTheLanes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  int a = 0;
  int b = 1;
  while (laneOfTopic(bootOf(b), 2) == laneOfTopic(bootOf(a), 2)) ++b;
  const std::string heldTopic = bootOf(a);
  std::atomic<int> handled{0};
  std::atomic<bool> held{false};
  const std::vector<Subscription> table{{"+/+/+/notify/boot", 2, [&](const Message& m) {
                                           if (m.topic == heldTopic && m.payload == "first") {
                                             held = true;
                                             std::unique_lock lock(mu);
                                             cv.wait(lock, [&] { return release; });
                                           }
                                           ++handled;
                                         }}};
  metrics::Metrics metrics;
  const auto deliveryDepth = [&] {
    return metrics.snapshot().queueDepths[static_cast<std::size_t>(metrics::Queue::Delivery)];
  };
  {
    Lanes lanes(2, table, nullptr, metrics, systemClock());
    lanes.deliver(Message{heldTopic, "first"});
    while (!held.load()) std::this_thread::yield();  // taken off its queue
    for (int i = 0; i < 5; ++i) lanes.deliver(Message{heldTopic, "queued"});
    for (int i = 0; i < 3; ++i) lanes.deliver(Message{bootOf(b), "other"});
    while (handled.load() < 3) std::this_thread::yield();
    // The other lane reports right after its last message: then the five
    // behind the held one still count (a lane's own depth would be 0).
    const auto until = Clock::now() + 10s;
    while (deliveryDepth() > 5 && Clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(deliveryDepth(), 5);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(handled.load(), 9);
  EXPECT_EQ(deliveryDepth(), 0);
}

// A message counts against the intake budget from its arrival until its
// handler returns: one larger than the byte bound is taken by empty lanes
// and keeps them full while its handler runs; once it returns, the next
// handler sees only its own bytes.
TEST(Lanes, TheBudgetHoldsAMessageUntilItsHandlerReturns) {
  Gate gate;
  Lanes* lanes = nullptr;
  std::size_t heldInProbe = 0;  // written by the worker, read after it joined
  bool fullInProbe = true;
  const std::vector<Subscription> table{{"+/+/+/notify/boot", 2, [&](const Message& m) {
                                           if (m.payload.starts_with("hold")) gate.pass();
                                           if (m.payload.starts_with("probe")) {
                                             heldInProbe = lanes->heldBytes();
                                             fullInProbe = lanes->full();
                                           }
                                         }}};
  metrics::Metrics metrics;
  const auto gauge = [&] {
    return metrics.snapshot().heldBytes[static_cast<std::size_t>(metrics::HeldBytes::Delivery)];
  };
  const std::string large = "hold" + std::string(3996, 'x');
  const std::string probe = "probe" + std::string(95, 'x');
  {
    Lanes made(1, table, nullptr, metrics, systemClock(), IntakeBounds{3, 1000});
    lanes = &made;
    EXPECT_FALSE(made.full());
    made.deliver(Message{bootOf(0), large});
    ASSERT_TRUE(gate.awaitInside(1));
    EXPECT_EQ(made.depth(), 0U) << "taken off its queue";
    EXPECT_TRUE(made.full()) << "its bytes count while its handler runs";
    EXPECT_EQ(made.heldBytes(), 4000U);
    made.deliver(Message{bootOf(0), probe});
    EXPECT_EQ(made.heldBytes(), 4100U);
    EXPECT_EQ(gauge(), 4100U);
    gate.release();
  }  // hands out the probe, then joins
  EXPECT_EQ(heldInProbe, 100U) << "the large message was released when its handler returned";
  EXPECT_FALSE(fullInProbe);
  EXPECT_EQ(gauge(), 0U);
}

// The count bound counts the message in its handler too, beside those
// queued: with a bound of two, one in hand and one waiting fill the lanes.
TEST(Lanes, TheCountBoundIncludesTheMessagesInTheirHandlers) {
  Gate gate;
  const std::vector<Subscription> table{{"+/+/+/notify/boot", 2, [&](const Message& m) {
                                           if (m.payload == "hold") gate.pass();
                                         }}};
  metrics::Metrics metrics;
  Lanes lanes(1, table, nullptr, metrics, systemClock(), IntakeBounds{2, 1U << 20});
  lanes.deliver(Message{bootOf(0), "hold"});
  ASSERT_TRUE(gate.awaitInside(1));
  EXPECT_FALSE(lanes.full());
  lanes.deliver(Message{bootOf(0), "next"});
  EXPECT_EQ(lanes.depth(), 1U);
  EXPECT_TRUE(lanes.full());
  // Dropped messages give their share back.
  lanes.dropQueued();
  EXPECT_FALSE(lanes.full());
  EXPECT_EQ(lanes.heldBytes(), 4U) << "the held message still counts";
  gate.release();
}

// A lane hands over together what waits in a row for a filter that takes
// batches, up to the bound, never waiting for more; anything else, or one
// message alone, goes to its handler as before.
TEST(Lanes, BatchesFormFromWhatWaitsInARowUpToTheBound) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> runs;  // guarded by mu: "payload" alone, "[a b]" together
  std::vector<Subscription> table{
      {"+/+/+/notify/boot", 2,
       [&](const Message& m) {
         if (m.payload == "hold") gate.pass();
         std::lock_guard lock(mu);
         runs.push_back(m.payload);
       },
       [&](std::span<const Message> batch, BatchRun&) {
         std::string joined;
         for (const auto& m : batch) joined += (joined.empty() ? "" : " ") + m.payload;
         std::lock_guard lock(mu);
         runs.push_back("[" + joined + "]");
       }},
      {"+/+/+/report/config", 0,
       [&](const Message& m) {
         std::lock_guard lock(mu);
         runs.push_back(m.payload);
       }},
  };
  metrics::Metrics metrics;
  {
    Lanes lanes(1, table, nullptr, metrics, systemClock(), {}, 3);
    lanes.deliver(Message{bootOf(0), "hold"});
    ASSERT_TRUE(gate.awaitInside(1));
    for (const char* p : {"b1", "b2"}) lanes.deliver(Message{bootOf(1), p});
    lanes.deliver(Message{"local/devid/D1/report/config", "r1"});
    for (const char* p : {"b3", "b4", "b5", "b6", "b7"}) lanes.deliver(Message{bootOf(2), p});
    lanes.deliver(Message{"local/devid/D2/report/config", "r2"});
    lanes.deliver(Message{bootOf(3), "b8"});
    gate.release();
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"hold", "[b1 b2]", "r1", "[b3 b4 b5]", "[b6 b7]", "r2", "b8"}));
  EXPECT_EQ(metrics.snapshot().messagesReceived[metrics::topicKindIndex(bootOf(0))], 9U);
}

}  // namespace
}  // namespace tarnvale::mqtt
