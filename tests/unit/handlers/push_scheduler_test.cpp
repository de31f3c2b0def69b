// The push scheduler on a fake clock: one push per device and kind, which
// acknowledgement counts, the pacing of the steps, the leases, and ten
// thousand pushes at once on its one thread.
#include "handlers/push_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace tarnvale::handlers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tarnvale::testing::FakeClock;

// An unanswered push gives up at 3 s, long before the twenty-second deadline could end it, so a
// time-out shows up just where a test jumps the clock past 20 s.
constexpr PushSettings kSettings{3, seconds(1), seconds(20), 1000};

// Records the steps of one push.
struct Steps {
  // In call order. pushInto hands the scheduler a reference to this object, so it has to live as
  // long as a step can still be reported to it.
  std::vector<PushStep> seen;
  std::size_t count(PushStep step) const { return static_cast<std::size_t>(std::ranges::count(seen, step)); }
};

// A lease that says when it is let go.
class CountedLease final : public store::PushLease {
 public:
  explicit CountedLease(std::atomic<int>& held) : held_(held) { ++held_; }
  ~CountedLease() override { --held_; }
  CountedLease(const CountedLease&) = delete;
  CountedLease& operator=(const CountedLease&) = delete;

 private:
  std::atomic<int>& held_;
};

// Builds a push that writes its steps into the given record. Without a counter the lease stays
// null, so a push may run with no lease at all.
PushScheduler::Push pushInto(Steps& steps, std::atomic<int>* held = nullptr) {
  std::unique_ptr<store::PushLease> lease;
  if (held != nullptr) lease = std::make_unique<CountedLease>(*held);
  return {[&steps](PushStep s) { steps.seen.push_back(s); }, std::move(lease)};
}

TEST(PushScheduler, OnePushPerDeviceAndKind) {
  FakeClock clock;
  PushScheduler pushes(clock, kSettings);
  Steps a7fib, refused, b3fib, a7nat, again;
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib", pushInto(a7fib)));
  EXPECT_FALSE(pushes.start("local/devid/A7", "fib", pushInto(refused))) << "the same device and kind";
  EXPECT_TRUE(refused.seen.empty()) << "a refused push sends nothing";
  // One device id is one device, whatever area or role level its report named.
  for (const char* variant : {"east/devid/A7", "local/aggid/A7", "x/y/A7"}) {
    EXPECT_FALSE(pushes.start(variant, "fib", pushInto(refused))) << variant;
    EXPECT_TRUE(pushes.running(variant, "fib")) << variant;
  }
  EXPECT_TRUE(refused.seen.empty());
  // A lower-case letter, a trailing space and a shorter id: none may be folded, trimmed or matched
  // as a prefix of A7.
  for (const char* other : {"local/devid/a7", "local/devid/A7 ", "local/devid/A"}) {
    EXPECT_FALSE(pushes.running(other, "fib")) << "ids are exact bytes: " << other;
  }
  EXPECT_TRUE(pushes.start("local/devid/B3", "fib", pushInto(b3fib))) << "another device";
  EXPECT_TRUE(pushes.start("local/devid/A7", "nat", pushInto(a7nat))) << "another kind";
  EXPECT_EQ(pushes.running(), 3u);
  EXPECT_TRUE(pushes.running("local/devid/A7", "fib"));
  EXPECT_FALSE(pushes.running("local/devid/G2", "fib"));

  // An acknowledgement is just noted here. The push keeps running until the check at the end of
  // its pause, so the clock must move a second and runDue must run before the count falls from
  // three to two and the pair is free again.
  EXPECT_TRUE(pushes.acknowledge("local/devid/A7", "fib"));
  clock.advance(seconds(1));
  pushes.runDue();
  EXPECT_EQ(pushes.running(), 2u);
  EXPECT_TRUE(pushes.start("local/devid/A7", "fib", pushInto(again))) << "the first push has ended";
}

// A push that first prepares what it sends (a rollout writing the new file)
// runs from before that write: a report of the file meanwhile sees it, and
// nothing is sent or acknowledged until the write is done. A failed
// preparation ends it unsent, its lease let go.
TEST(PushScheduler, APushRunsWhileItPrepares) {
  FakeClock clock;
  PushScheduler pushes(clock, kSettings);
  std::atomic<int> held = 0;
  Steps steps;
  // Both flags start at the opposite of what is expected, so a preparation that is never called
  // fails the test.
  bool sawRunning = false;
  bool acknowledgedEarly = true;
  // The preparation is called from inside start and calls back into the scheduler. A start that
  // held a non-recursive lock while preparing would deadlock here.
  auto started = pushes.start("local/devid/A7", "fib", pushInto(steps, &held), [&]() -> MaybeError {
    sawRunning = pushes.running("east/aggid/A7", "fib");
    acknowledgedEarly = pushes.acknowledge("local/devid/A7", "fib");
    EXPECT_TRUE(steps.seen.empty());
    Steps other;
    EXPECT_FALSE(pushes.start("local/devid/A7", "fib", pushInto(other)));
    return std::nullopt;
  });
  ASSERT_FALSE(started.error);
  EXPECT_TRUE(started.value);
  EXPECT_TRUE(sawRunning);
  EXPECT_FALSE(acknowledgedEarly) << "nothing was sent yet";
  EXPECT_EQ(steps.seen, std::vector<PushStep>{PushStep::Send});
  clock.advance(seconds(1));
  pushes.runDue();
  EXPECT_EQ(steps.count(PushStep::Send), 2u) << "the early acknowledgement did not count";

  Steps failed;
  auto refused = pushes.start("local/devid/B3", "fib", pushInto(failed, &held),
                              [] { return MaybeError(Error("the write failed")); });
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text(), "the write failed");
  EXPECT_FALSE(refused.value);
  EXPECT_FALSE(pushes.running("local/devid/B3", "fib"));
  EXPECT_TRUE(failed.seen.empty());
  EXPECT_EQ(held.load(), 1) << "only A7's lease is held";
}

TEST(PushScheduler, AnAcknowledgementCountsForThatDeviceAndKindOnly) {
  FakeClock clock;
  PushScheduler pushes(clock, kSettings);
  EXPECT_FALSE(pushes.acknowledge("local/devid/A7", "fib")) << "no push is running";
  Steps first;
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib", pushInto(first)));
  // Acknowledging is stricter than starting: start and running take east/devid/A7 for the same
  // device, but an acknowledgement must come under the full name the push was started with.
  for (const char* other : {"local/devid/B3", "east/devid/A7", "local/aggid/A7"}) {
    EXPECT_FALSE(pushes.acknowledge(other, "fib")) << other;
  }
  EXPECT_FALSE(pushes.acknowledge("local/devid/A7", "nat"));
  clock.advance(seconds(1));
  pushes.runDue();
  EXPECT_EQ(first.seen, (std::vector{PushStep::Send, PushStep::Send})) << "still running";

  // Acknowledged twice before the check: it ends once.
  EXPECT_TRUE(pushes.acknowledge("local/devid/A7", "fib"));
  EXPECT_TRUE(pushes.acknowledge("local/devid/A7", "fib"));
  clock.advance(seconds(1));
  pushes.runDue();
  EXPECT_EQ(first.seen, (std::vector{PushStep::Send, PushStep::Send, PushStep::Acknowledged}));
  EXPECT_FALSE(pushes.acknowledge("local/devid/A7", "fib")) << "the push has ended";

  Steps second;
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib", pushInto(second)));
  // Had the second acknowledgement above been kept, this check would end the new push at once
  // instead of sending again.
  clock.advance(seconds(1));
  pushes.runDue();
  EXPECT_EQ(second.count(PushStep::Acknowledged), 0u) << "a new push starts without a token left behind";
}

TEST(PushScheduler, StepsFollowThePacing) {
  struct Case {
    const char* what;
    PushSettings settings;
    std::vector<milliseconds> advances;  // each followed by runDue
    std::vector<PushStep> steps;
  };
  // In the first case the sends fall at 0, 1 and 2 s, and the check at 3 s finds no attempts left.
  // At 2500 ms two pauses have passed, yet one runDue makes one step, so there are two sends and
  // not three. At 21 s the deadline wins over another send.
  const Case cases[] = {
      {"three sends a second apart, then given up",
       kSettings,
       {milliseconds(1000), milliseconds(1000), milliseconds(1000)},
       {PushStep::Send, PushStep::Send, PushStep::Send, PushStep::GivenUp}},
      {"nothing before the pause ends", kSettings, {milliseconds(999)}, {PushStep::Send}},
      {"a late timer: one step at a time", kSettings, {milliseconds(2500)}, {PushStep::Send, PushStep::Send}},
      {"past the deadline", kSettings, {seconds(21)}, {PushStep::Send, PushStep::TimedOut}},
      {"one attempt only", {1, seconds(1), seconds(20), 1000}, {seconds(1)}, {PushStep::Send, PushStep::GivenUp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    PushScheduler pushes(clock, c.settings);
    Steps steps;
    // start makes the first send itself, which is why the expected lists begin with Send before
    // the clock has moved.
    ASSERT_TRUE(pushes.start("local/devid/A7", "fib", pushInto(steps)));
    for (const auto d : c.advances) {
      clock.advance(d);
      pushes.runDue();
    }
    EXPECT_EQ(steps.seen, c.steps);
  }
}

TEST(PushScheduler, EveryWayOutLetsTheLeaseGo) {
  // Outside the inner block, so that it outlives the scheduler and can be read after the
  // scheduler's destructor has run.
  std::atomic<int> held{0};
  FakeClock clock;
  {
    PushScheduler pushes(clock, kSettings);
    Steps acknowledged, givenUp, stopped;
    pushes.start("local/devid/A7", "fib", pushInto(acknowledged, &held));
    pushes.start("local/devid/B3", "fib", pushInto(givenUp, &held));
    pushes.start("local/devid/G2", "fib", pushInto(stopped, &held));
    EXPECT_EQ(held.load(), 3);
    pushes.acknowledge("local/devid/A7", "fib");
    clock.advance(seconds(1));
    pushes.runDue();
    EXPECT_EQ(held.load(), 2);
    pushes.acknowledge("local/devid/G2", "fib");  // taken at the next check, which never comes
    // Now 1.5 s after the start, with the next checks due at 2 s, so this runDue finds nothing to
    // do and the noted acknowledgement does not yet free G2's lease.
    clock.advance(milliseconds(500));
    pushes.runDue();
    EXPECT_EQ(held.load(), 2);
  }
  EXPECT_EQ(held.load(), 0) << "a stop ends the pushes under way";
}

// At the cap no push starts, and a drop is worth a line once a second.
TEST(PushScheduler, AtMostMaxRunningPushes) {
  FakeClock clock;
  PushSettings settings = kSettings;
  settings.maxRunning = 2;
  PushScheduler pushes(clock, settings);
  Steps a7, b3, g2, later;
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib", pushInto(a7)));
  EXPECT_FALSE(pushes.full());
  ASSERT_TRUE(pushes.start("local/devid/B3", "fib", pushInto(b3)));
  EXPECT_TRUE(pushes.full());
  EXPECT_FALSE(pushes.start("local/devid/G2", "fib", pushInto(g2)));
  EXPECT_TRUE(g2.seen.empty());
  EXPECT_EQ(pushes.running(), 2u);

  // Asking has a side effect, since a true answer starts the quiet second: true at 0 ms, false at
  // 999 ms, true again at exactly 1000 ms.
  EXPECT_TRUE(pushes.droppedWhileFull()) << "the first drop is logged";
  clock.advance(milliseconds(999));
  EXPECT_FALSE(pushes.droppedWhileFull()) << "within the second: not again";
  clock.advance(milliseconds(1));
  EXPECT_TRUE(pushes.droppedWhileFull()) << "a second later";

  // The clock stands at 1000 ms by now, so A7's pause is over and runDue can end it without
  // another advance. B3 stays, which leaves one of the two places free.
  pushes.acknowledge("local/devid/A7", "fib");
  pushes.runDue();
  EXPECT_FALSE(pushes.full()) << "an ended push makes room";
  EXPECT_TRUE(pushes.start("local/devid/G2", "fib", pushInto(later)));
}

// Ten thousand pushes, all unacknowledged, on one thread: each sends three
// times and gives up, and every lease is let go.
TEST(PushScheduler, TenThousandPushesAtOnce) {
  constexpr int kPushes = 10000;
  std::atomic<int> held{0};
  FakeClock clock;
  PushSettings settings = kSettings;
  settings.maxRunning = kPushes;
  PushScheduler pushes(clock, settings);
  // Sized once up front: the callbacks hold references to the elements, which a growing vector
  // would move away.
  std::vector<Steps> steps(kPushes);
  for (int i = 0; i < kPushes; ++i) {
    // Three kinds share a device, so no pair repeats: i = 7 is D2 with nat, i = 8 is D2 with
    // firewall, i = 9 is D3 with fib.
    ASSERT_TRUE(pushes.start("local/devid/D" + std::to_string(i / 3),
                             i % 3 == 0   ? "fib"
                             : i % 3 == 1 ? "nat"
                                          : "firewall",
                             pushInto(steps[static_cast<std::size_t>(i)], &held)));
    if (i % 1000 == 999) clock.advance(milliseconds(1));
  }
  EXPECT_EQ(pushes.running(), static_cast<std::size_t>(kPushes));
  // The even half is acknowledged before any check, so it ends on the first tick after one send.
  // The odd half sends on ticks one and two and gives up on the third.
  for (int i = 0; i < kPushes; i += 2) {
    pushes.acknowledge("local/devid/D" + std::to_string(i / 3), i % 3 == 0 ? "fib" : i % 3 == 1 ? "nat" : "firewall");
  }
  for (int tick = 0; tick < 4; ++tick) {
    clock.advance(seconds(1));
    pushes.runDue();
  }
  EXPECT_EQ(pushes.running(), 0u);
  EXPECT_EQ(held.load(), 0);
  for (int i = 0; i < kPushes; ++i) {
    const auto& s = steps[static_cast<std::size_t>(i)];
    if (i % 2 == 0) {
      ASSERT_EQ(s.seen, (std::vector{PushStep::Send, PushStep::Acknowledged})) << i;
    } else {
      ASSERT_EQ(s.seen, (std::vector{PushStep::Send, PushStep::Send, PushStep::Send, PushStep::GivenUp})) << i;
    }
  }
}

// With its timer thread, the scheduler moves pushes on by itself as the
// clock passes their steps.
TEST(PushScheduler, TheTimerRunsDueSteps) {
  FakeClock clock;
  PushScheduler pushes(clock, kSettings);
  pushes.startTimer();
  // Atomic because the later steps are reported from the timer's thread while the test reads the
  // values here.
  std::atomic<int> sends{0};
  std::atomic<bool> gaveUp{false};
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib",
                           {[&](PushStep s) {
                              if (s == PushStep::Send) ++sends;
                              if (s == PushStep::GivenUp) gaveUp = true;
                            },
                            nullptr}));
  // After a second passes, the test waits for the send that belongs to it, two in all after the
  // first and three after the second. Without the wait the timer could fall behind, and a late
  // timer makes one step, not the missed ones.
  for (int second = 0; second < 3; ++second) {
    clock.advance(seconds(1));
    while (sends.load() < std::min(second + 2, 3) && !gaveUp.load()) std::this_thread::yield();
  }
  while (!gaveUp.load()) std::this_thread::yield();
  EXPECT_EQ(sends.load(), 3);
  EXPECT_EQ(pushes.running(), 0u);
}

}  // namespace
}  // namespace tarnvale::handlers
