// The intake budget on its own: either bound fills it, a message larger than
// the byte bound is taken when nothing is held, and what is released frees
// it again.
#include "mqtt/intake_budget.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tarnvale::mqtt {
namespace {

TEST(IntakeBudget, EitherBoundFillsItAndReleasesFreeIt) {
  enum class Op { Take, Release };
  struct Step {
    Op op;
    std::size_t bytes;
    bool full;  // after the step
  };
  struct Case {
    std::string_view name;
    IntakeBounds bounds;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the count bound",
       {3, 1000},
       {{Op::Take, 10, false}, {Op::Take, 10, false}, {Op::Take, 10, true}, {Op::Release, 10, false}}},
      {"the byte bound",
       {100, 1000},
       {{Op::Take, 600, false}, {Op::Take, 399, false}, {Op::Take, 1, true}, {Op::Release, 600, false}}},
      {"one message larger than the byte bound, taken when empty",
       {100, 1000},
       {{Op::Take, 4000, true}, {Op::Release, 4000, false}}},
      {"small messages behind a large one wait for its release",
       {100, 1000},
       {{Op::Take, 900, false}, {Op::Take, 4000, true}, {Op::Release, 900, true}, {Op::Release, 4000, false}}},
      {"empty messages count by number only",
       {2, 1},
       {{Op::Take, 0, false}, {Op::Take, 0, true}, {Op::Release, 0, false}, {Op::Take, 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntakeBudget budget(c.bounds);
    EXPECT_FALSE(budget.full()) << "an empty budget takes the next message, whatever its size";
    std::size_t messages = 0;
    std::size_t bytes = 0;
    for (const auto& step : c.steps) {
      if (step.op == Op::Take) {
        budget.take(step.bytes);
        ++messages;
        bytes += step.bytes;
      } else {
        budget.release(step.bytes);
        --messages;
        bytes -= step.bytes;
      }
      EXPECT_EQ(budget.full(), step.full);
      EXPECT_EQ(budget.messages(), messages);
      EXPECT_EQ(budget.bytes(), bytes);
    }
  }
}

TEST(IntakeBudget, DroppedMessagesAreReleasedTogether) {
  IntakeBudget budget({10, 100});
  for (int i = 0; i < 4; ++i) budget.take(30);
  ASSERT_TRUE(budget.full());
  budget.release(90, 3);
  EXPECT_FALSE(budget.full());
  EXPECT_EQ(budget.messages(), 1U);
  EXPECT_EQ(budget.bytes(), 30U);
}

}  // namespace
}  // namespace tarnvale::mqtt

namespace tarnvale::mqtt {
namespace {

// What the library holds counts against the byte bound while the lanes
// hold a message; with the lanes empty it never stops reading.
TEST(IntakeBudget, BytesHeldBeforeTheIntakeCountWhileTheLanesHoldSomething) {
  IntakeBudget budget({100, 1000});
  EXPECT_FALSE(budget.full(5000)) << "empty lanes: reading is the only way in";
  budget.take(10);
  EXPECT_FALSE(budget.full(989));
  EXPECT_TRUE(budget.full(990));
  budget.release(10);
  EXPECT_FALSE(budget.full(990));
}

}  // namespace
}  // namespace tarnvale::mqtt
