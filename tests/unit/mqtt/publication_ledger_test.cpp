// The ledger of publications not yet completed with the broker, without a
// broker: what counts as unfinished, what goes out again on a new session
// and in which order, and the wait for none to be left.
#include "mqtt/publication_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace tarnvale::mqtt {
namespace {

// Stands in for the client library: numbers what it is handed, or refuses.
struct Library {
  int nextId = 1;
  bool refuse = false;
  std::vector<std::string> sent;  // topics, in order
  PublicationLedger::Send send() {
    return [this](const Publication& p) -> std::optional<int> {
      if (refuse) return std::nullopt;
      sent.push_back(p.topic);
      return nextId++;
    };
  }
};

TEST(PublicationLedger, CompletedPublicationsLeaveIt) {
  PublicationLedger ledger(systemClock());
  Library library;
  EXPECT_TRUE(ledger.handOver(ledger.make("a", 2, false, "1"), library.send()));
  EXPECT_TRUE(ledger.handOver(ledger.make("b", 1, false, "2"), library.send()));
  EXPECT_EQ(ledger.unfinished(), 2u);
  ledger.completed(1);
  EXPECT_EQ(ledger.unfinished(), 1u);
  ledger.completed(7);  // not ours: nothing changes
  EXPECT_EQ(ledger.unfinished(), 1u);
  ledger.completed(2);
  EXPECT_EQ(ledger.unfinished(), 0u);
  library.refuse = true;
  EXPECT_FALSE(ledger.handOver(ledger.make("c", 2, false, "3"), library.send()));
  EXPECT_EQ(ledger.unfinished(), 0u) << "a refused publication is not kept";
}

// The bytes held follow every way in and out: kept for the connection,
// handed over, completed, refused on the next connection, and QoS 0 gone
// with a lost session.
TEST(PublicationLedger, HeldBytesCountTopicsAndPayloads) {
  PublicationLedger ledger(systemClock());
  Library library;
  EXPECT_EQ(ledger.heldBytes(), 0U);
  ledger.keepForConnection(ledger.make("t/1", 2, false, std::string(100, 'a')));  // 103
  ledger.keepForConnection(ledger.make("t/2", 1, false, std::string(10, 'b')));   // 13
  EXPECT_EQ(ledger.heldBytes(), 116U);
  ledger.handOverKept(library.send());
  EXPECT_EQ(ledger.heldBytes(), 116U) << "handed over, not yet completed";
  EXPECT_TRUE(ledger.handOver(ledger.make("q0", 0, false, "12345"), library.send()));  // 7, id 3
  EXPECT_EQ(ledger.heldBytes(), 123U);
  ledger.completed(1);
  EXPECT_EQ(ledger.heldBytes(), 20U);
  ledger.sessionLost();
  EXPECT_EQ(ledger.heldBytes(), 13U) << "the QoS 0 message went with its session";
  library.refuse = true;
  ledger.handOverKept(library.send());
  EXPECT_EQ(ledger.heldBytes(), 0U) << "a refused publication is not kept";
  EXPECT_EQ(ledger.unfinished(), 0U);
}

// Ids are 16 bits and come round again: the oldest with an id is done first.
TEST(PublicationLedger, OfTwoWithOneIdTheOldestIsDone) {
  PublicationLedger ledger(systemClock());
  Library library;
  ledger.handOver(ledger.make("old", 2, false, ""), library.send());
  library.nextId = 1;
  ledger.handOver(ledger.make("new", 2, false, ""), library.send());
  ledger.completed(1);
  ledger.sessionLost();
  Library next;
  ledger.handOverKept(next.send());
  EXPECT_EQ(next.sent, (std::vector<std::string>{"new"}));
}

// A lost session: QoS 1 and 2 publications go out again, in the order they
// were made, behind none of those made meanwhile; QoS 0 ones are gone.
TEST(PublicationLedger, ALostSessionSendsWhatWasUnfinishedInOrder) {
  PublicationLedger ledger(systemClock());
  Library library;
  ledger.handOver(ledger.make("q2-first", 2, false, ""), library.send());
  ledger.handOver(ledger.make("q0", 0, false, ""), library.send());
  ledger.handOver(ledger.make("q1-second", 1, false, ""), library.send());
  ledger.handOver(ledger.make("q2-done", 2, false, ""), library.send());
  ledger.completed(4);
  ledger.sessionLost();
  ledger.keepForConnection(ledger.make("made-while-away", 2, false, ""));
  EXPECT_EQ(ledger.unfinished(), 3u);

  Library reconnected;
  ledger.handOverKept(reconnected.send());
  EXPECT_EQ(reconnected.sent, (std::vector<std::string>{"q2-first", "q1-second", "made-while-away"}));
  EXPECT_EQ(ledger.unfinished(), 3u) << "handed over again, not yet completed";
  for (int id = 1; id <= 3; ++id) ledger.completed(id);
  EXPECT_EQ(ledger.unfinished(), 0u);
}

TEST(PublicationLedger, TheWaitEndsWhenNoneIsLeftOrAtTheDeadline) {
  testing::FakeClock clock;
  PublicationLedger ledger(clock);
  Library library;
  EXPECT_TRUE(ledger.waitUntilEmpty(clock.now()));
  ledger.handOver(ledger.make("a", 2, false, ""), library.send());
  EXPECT_FALSE(ledger.waitUntilEmpty(clock.now()));
  {
    // The deadline is on the ledger's clock: an hour of it passes at once.
    const auto deadline = clock.now() + std::chrono::hours(1);
    const std::jthread later([&] { clock.advance(std::chrono::hours(1)); });
    EXPECT_FALSE(ledger.waitUntilEmpty(deadline));
  }
  std::jthread broker([&] { ledger.completed(1); });
  EXPECT_TRUE(ledger.waitUntilEmpty(clock.now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace tarnvale::mqtt
