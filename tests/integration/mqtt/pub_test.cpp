// pub against the broker: what is published, logged, dropped or refused.
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "mqtt/pub.h"
#include "protocol/records.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::MqttTestClient;
using tarnvale::testing::ReceivedMessage;

// The process id keeps test processes running at the same time off each other's topics.
std::string topicFor(const std::string& what) { return "test/" + what + "/" + std::to_string(::getpid()); }

// Compares the raw JSON text, so a string published as late must be looked for with its quotes.
bool hasPayload(const std::vector<ReceivedMessage>& got, const std::string& payload) {
  for (const auto& m : got) {
    if (m.payload == payload) return true;
  }
  return false;
}

// The reader subscribes before the client starts, so it would see the early publication if that
// ever went out. The late one ends the wait, which spares the test a fixed sleep to prove that
// something did not arrive.
TEST_F(BrokerTest, PublishBeforeTheFirstConnectionIsDropped) {
  const auto topic = topicFor("early");
  MqttTestClient reader(MqttTestClient::deviceAccount("reader"));
  reader.subscribe(topic, 2);
  startRun();
  pub(client(), topic, 2, false, std::string_view("early"));  // the first attempt is 3 s away
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  pub(client(), topic, 2, false, std::string_view("late"));
  ASSERT_TRUE(reader.waitUntil([](const auto& got) { return hasPayload(got, "\"late\""); }, 10s));
  // Same publisher, same topic, QoS 2: had "early" been kept, it would have
  // arrived first.
  const auto got = reader.received();
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "\"late\"");
  const auto text = logText();
  // Exactly one drop is logged, for the early call; the late one found the client connected.
  EXPECT_EQ(countOccurrences(text, "mqtt is not connected"), 1);
  EXPECT_EQ(countOccurrences(text, topic + " \"late\""), 1) << "the info line: topic and JSON text";
  EXPECT_EQ(countOccurrences(text, topic + " \"early\""), 0);
}

TEST_F(BrokerTest, RecordsAreEncodedAndPublished) {
  const auto topic = topicFor("record");
  MqttTestClient reader(MqttTestClient::deviceAccount("reader"));
  reader.subscribe(topic, 2);
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  protocol::PNbootReply reply;
  reply.Timestamp = 1700000000;
  reply.Role = "tarnvale";
  reply.Cmd = "dev_boot_reply";
  reply.Data = protocol::PNdataBootReply{1};
  pub(client(), topic, 2, false, reply);
  ASSERT_TRUE(reader.waitForCount(1, 10s));
  const auto got = reader.received();
  // A broker delivers at the lower of the publication's and the subscription's QoS, so 2 here
  // needs both to be 2.
  EXPECT_EQ(got[0].qos, 2);
  EXPECT_NE(got[0].payload.find("\"data\":{\"code\":1}"), std::string::npos) << got[0].payload;
  // The logged text must equal the payload that went through the broker, byte for byte.
  EXPECT_EQ(countOccurrences(logText(), topic + " " + got[0].payload), 1);
}

// The reader's filter covers every topic used below, so a publication that slipped through would
// be counted beside the sentinel.
TEST_F(BrokerTest, WildcardTopicsAndUnencodableRecordsAreNotPublished) {
  const auto base = topicFor("refused");
  MqttTestClient reader(MqttTestClient::deviceAccount("reader"));
  reader.subscribe(base + "/#", 2);
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));

  pub(client(), base + "/+/notify/boot/reply", 2, false, std::string_view("wild"));
  pub(client(), base + "/#", 2, false, std::string_view("wild"));
  protocol::PCconfigUpdate update;
  // JSON has no form for NaN, so encoding this record fails and there is nothing to publish.
  update.Data = protocol::PCdataConfigUpdate{{protocol::Cfg{"kel.json", std::nan("")}}};
  pub(client(), base + "/update", 2, false, update);
  pub(client(), base + "/ok", 2, false, std::string_view("sentinel"));

  ASSERT_TRUE(reader.waitUntil([](const auto& got) { return hasPayload(got, "\"sentinel\""); }, 10s));
  const auto got = reader.received();
  ASSERT_EQ(got.size(), 1u) << "only the sentinel was published";
  const auto text = logText();
  EXPECT_EQ(countOccurrences(text, "refusing to publish on wildcard topic " + base + "/+/notify/boot/reply"), 1);
  EXPECT_EQ(countOccurrences(text, "refusing to publish on wildcard topic " + base + "/#"), 1);
  EXPECT_EQ(countOccurrences(text, "marshal json: unsupported value: NaN"), 1);
  // MQTT forbids wildcards in the topic of a publication, and a broker may close the connection
  // over one. The refusal therefore has to come before anything is sent, and the connection must
  // outlast it.
  EXPECT_EQ(countOccurrences(text, "Connect lost"), 0);
  EXPECT_TRUE(client().hasConnected());
}

// Order is checked within each thread only; how the four threads interleave is left open.
TEST_F(BrokerTest, PubFromSeveralThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  const auto topic = topicFor("threads");
  MqttTestClient reader(MqttTestClient::deviceAccount("reader"));
  reader.subscribe(topic, 2);
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the threads run; `topic` can be a reference
    // because the threads are joined before it goes out of scope.
    publishers.emplace_back([this, &topic, t] {
      for (int i = 0; i < kEach; ++i) pub(client(), topic, 2, false, std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& p : publishers) p.join();
  ASSERT_TRUE(reader.waitForCount(kThreads * kEach, 60s)) << reader.receivedCount();
  // Holds, for each thread, the index its next message must carry.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : reader.received()) {
    SCOPED_TRACE(m.payload);
    const auto dash = m.payload.find('-');  // payload: "\"<thread>-<index>\""
    // For the payload "2-10" with its quotes the dash is at position 2: substr(1, 1) gives thread
    // 2, and stoi reads 10 and stops at the closing quote.
    const int t = std::stoi(m.payload.substr(1, dash - 1));
    const int i = std::stoi(m.payload.substr(dash + 1));
    // A gap or a repeat fails as well as a swap: after 0 and 1 the thread's entry is 2, so an
    // arriving 3 or a second 1 does not match.
    EXPECT_EQ(i, next.at(static_cast<std::size_t>(t))++);
  }
}

// mosquitto (max_inflight_messages 20 by default) acknowledges and then
// drops QoS 2 publications beyond its window; the client keeps within it.
TEST_F(BrokerTest, BurstOfAThousandQos2PublicationsArrivesWhole) {
  constexpr int kCount = 1000;
  const auto topic = topicFor("burst");
  MqttTestClient reader(MqttTestClient::deviceAccount("reader"));
  reader.subscribe(topic, 2);
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  logging::processLogger().setLevel(3);  // keep the thousand info lines out
  const auto started = Clock::now();
  // The temporary string lives until pub returns, which is as long as the view is valid.
  for (int i = 0; i < kCount; ++i) pub(client(), topic, 2, false, std::string_view(std::to_string(i)));
  // Kept rather than asserted at once, so that after a timeout the checks below still run and
  // report how many arrived.
  const bool all = reader.waitForCount(kCount, 120s);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The count alone could hide a loss behind a duplicate: 999 different payloads and one repeat
  // make 1000 arrivals but only 999 entries here.
  std::set<std::string> distinct;
  for (const auto& m : reader.received()) distinct.insert(m.payload);
  EXPECT_TRUE(all) << reader.receivedCount() << " of " << kCount << " arrived";
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(countOccurrences(logText(), "error"), 0);
  // Every completion frees what the client counts as unfinished.
  EXPECT_TRUE(client().waitForPublications(Clock::now() + 10s));
  // The time is only printed; no speed is asserted, as it depends on the machine.
  std::fprintf(stderr, "%d QoS 2 publications delivered in %.2f s\n", kCount, seconds);
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
