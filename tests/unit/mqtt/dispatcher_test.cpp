/*
 * Checks that Dispatcher passes each message to the one handler whose filter matches its topic, or
 * to the fallback if none does. The fixture builds a table from the service's own filters, and its
 * handlers write slot and topic into a shared list of hits, which the tests read after dispatch. A
 * handler is swapped in the table before the Dispatcher is built from it. The last two tests cover
 * a handler that throws and a missing fallback.
 */
#include "mqtt/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "handlers/subscriptions.h"
#include "support/log_capture.h"

namespace tarnvale::mqtt {
namespace {

// Negative, so it can never equal an index into the table.
constexpr int kFallback = -1;

struct Case {
  const char* topic;
  int slot;  // index into the service's subscriptions, or kFallback
};

// The slots follow the order of subscriptionFilters(), so adding or moving a filter there means
// renumbering these cases.
constexpr Case kCases[] = {
    {"local/devid/A7/notify/network/modem/revision", 0},
    {"local/aggid/G2/notify/network/modem/revision", kFallback},  // modems are reported by devices only
    {"local/devid/A7/notify/boot", 1},
    {"east/aggid/G2/notify/boot", 1},
    {"local/devid/A7/report/config", 2},
    {"local/devid/A7/notify/config/md5", 3},
    {"local/devid/A7/report/config/md5", 4},  // not report/config
    {"local/devid/A7/report/file/nat/md5", 5},
    {"local/devid/A7/cmd/file/fib/content/md5", 6},
    {"local/devid/A7/notify/boot/reply", kFallback},
    {"local/devid/A7/cmd/config/update", kFallback},
    {"unrelated", kFallback},
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The service's own filters, in subscription order, each recording its hits.
  DispatcherTest() {
    const auto filters = handlers::subscriptionFilters();
    for (int slot = 0; slot < static_cast<int>(filters.size()); ++slot) {
      // slot is captured by value, as the loop variable is gone by the time the handler runs; this
      // stays valid because the fixture outlives the dispatch calls.
      table_.push_back({filters[static_cast<std::size_t>(slot)].filter, 0, [this, slot](const Message& m) {
                          hits_.push_back({slot, m.topic});
                        }});
    }
  }
  Handler fallback() {
    return [this](const Message& m) { hits_.push_back({kFallback, m.topic}); };
  }

  struct Hit {
    int slot;
    std::string topic;
  };
  std::vector<Subscription> table_;
  std::vector<Hit> hits_;
};

TEST_F(DispatcherTest, EachTopicReachesExactlyItsHandler) {
  metrics::Metrics metrics;
  Dispatcher dispatcher(table_, fallback(), metrics);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    // The list is shared by all cases and must be emptied, or the size check below would count
    // earlier hits.
    hits_.clear();
    dispatcher.dispatch(Message{c.topic, "payload"});
    // One hit exactly: a topic that matched two filters, or a handler and the fallback, would give
    // more.
    ASSERT_EQ(hits_.size(), 1u);
    EXPECT_EQ(hits_[0].slot, c.slot);
    EXPECT_EQ(hits_[0].topic, c.topic);
  }
}

TEST_F(DispatcherTest, HandlerGetsTopicAndPayloadBytes) {
  std::string seen;
  table_[1].handler = [&](const Message& m) { seen = m.topic + "|" + m.payload; };
  metrics::Metrics metrics;
  Dispatcher dispatcher(table_, fallback(), metrics);
  // The JSON text has 18 bytes, and NUL and 0xff make 20. Without the length the string would end
  // at the NUL and the test would not show that such bytes get through.
  const std::string bytes("{\"cmd\":\"dev_boot\"}\0\xff", 20);
  dispatcher.dispatch(Message{"local/devid/A7/notify/boot", bytes});
  EXPECT_EQ(seen, "local/devid/A7/notify/boot|" + bytes);
}

TEST_F(DispatcherTest, ThrowingHandlerIsLoggedAndDeliveryGoesOn) {
  tarnvale::testing::LogCapture log(4);
  table_[1].handler = [](const Message&) { throw std::runtime_error("boom"); };
  metrics::Metrics metrics;
  Dispatcher dispatcher(table_, fallback(), metrics);
  dispatcher.dispatch(Message{"local/devid/A7/notify/boot", "{}"});
  dispatcher.dispatch(Message{"local/devid/A7/notify/boot", "{}"});  // its lock was released
  dispatcher.dispatch(Message{"local/devid/A7/report/config", "{}"});
  EXPECT_NE(log.text().find("handler for local/devid/A7/notify/boot failed: boom"), std::string::npos);
  // The throwing handler took the place of the recording one, so the single hit comes from
  // report/config and shows that delivery went on after two failures.
  ASSERT_EQ(hits_.size(), 1u);
  EXPECT_EQ(hits_[0].slot, 2);
}

TEST_F(DispatcherTest, WithoutFallbackUnmatchedMessagesAreDropped) {
  metrics::Metrics metrics;
  Dispatcher dispatcher(table_, nullptr, metrics);
  // This topic matches no filter, as the table of cases shows, so only a fallback could have taken
  // it.
  dispatcher.dispatch(Message{"unrelated", "x"});
  EXPECT_TRUE(hits_.empty());
}

}  // namespace
}  // namespace tarnvale::mqtt
