// Ten thousand hostile payloads on the seven subscribed topics: random bytes,
// deep nesting, huge arrays, invalid UTF-8 and wrong types. The service
// neither crashes nor keeps the memory they took, and still answers.
#include <fmt/format.h>

#include <array>
#include <random>
#include <string>

#include "fault_fixture.h"

namespace tarnvale::testing {
namespace {

using HostilePayloads = FaultTest;

constexpr int kPayloads = 10000;

constexpr std::array kTopics = {
    "local/devid/A7/notify/boot",
    "local/devid/A7/report/config",
    "local/devid/A7/notify/config/md5",
    "east/aggid/A7/report/config/md5",
    "local/devid/A7/report/file/fib/md5",
    "local/devid/A7/cmd/file/nat/content/md5",
    "local/devid/A7/notify/network/modem/revision",
};

// Envelopes whose fields have the wrong types or shapes.
constexpr std::array kWrongTypes = {
    R"({"uuid":5,"timestamp":"now","role":[],"cmd":"dev_boot"})",
    R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","cmd":{"a":1}})",
    R"({"cmd":"config","data":{"configs":"fib.json"}})",
    R"({"cmd":"config","data":{"configs":[{"name":1,"content":true},null,7]}})",
    R"({"cmd":"config","data":[]})",
    R"({"cmd":"config_md5","data":{"cfgmd5s":{"name":"fib.json"}}})",
    R"({"cmd":"config_md5","data":{"cfgmd5s":[{"name":["fib.json"],"md5":{}}]}})",
    R"({"cmd":"network_modem_revision","data":{"revisions":"x"}})",
    R"({"cmd":"network_modem_revision","data":{"revisions":[{"name":1,"revision":[]}]}})",
    R"({"cmd":"dev_boot","data":{"id":1,"sw_versions":{"name":"os"}}})",
    R"({"timestamp":-1e308,"cmd":"dev_boot"})",
    R"({"timestamp":18446744073709551616,"cmd":"agg_boot"})",
    R"("just a string")",
    R"(12345)",
    R"(true)",
};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string next(int n) {
    switch (n % 6) {
      case 0: return randomBytes(pick(0, 2000));
      case 1: return deepNesting(pick(1, 12000));
      case 2: return invalidUtf8();
      case 3: return kWrongTypes[static_cast<std::size_t>(pick(0, kWrongTypes.size() - 1))];
      case 4: return truncatedEnvelope();
      default: return array(pick(1, 500));
    }
  }

  // A JSON array of about `bytes` bytes inside an envelope.
  static std::string hugeArray(std::size_t bytes) {
    std::string out = R"({"cmd":"config","data":{"configs":[)";
    out.reserve(bytes + 64);
    while (out.size() < bytes) out += "1,";
    out += "1]}}";
    return out;
  }

 private:
  int pick(std::size_t lo, std::size_t hi) {
    return static_cast<int>(std::uniform_int_distribution<std::size_t>(lo, hi)(rng_));
  }

  std::string randomBytes(int n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    for (char& c : out) c = static_cast<char>(pick(0, 255));
    return out;
  }

  std::string deepNesting(int depth) {
    const bool objects = pick(0, 1) == 1;
    std::string out;
    for (int i = 0; i < depth; ++i) out += objects ? R"({"data":)" : "[";
    if (pick(0, 1) == 1) {
      out += "1";
      for (int i = 0; i < depth; ++i) out += objects ? "}" : "]";
    }
    return out;
  }

  std::string invalidUtf8() {
    static constexpr std::array kBad = {"\xc3\x28",     "\xa0\xa1", "\xe2\x28\xa1",         "\xf0\x28\x8c\x28",
                                        "\xed\xa0\x80", "\xc0\xaf", "\xf8\x88\x80\x80\x80", "\xff"};
    const std::string bad = kBad[static_cast<std::size_t>(pick(0, kBad.size() - 1))];
    return fmt::format(R"({{"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","cmd":"config{}","data":{{"id":"{}",)"
                       R"("configs":[{{"name":"fib.json","content":"{}"}}],"cfgmd5s":[{{"name":"{}","md5":"x"}}]}}}})",
                       bad, bad, bad, bad);
  }

  std::string truncatedEnvelope() {
    const std::string whole =
        R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":1,"role":"device","cmd":"config",)"
        R"("data":{"configs":[{"name":"fib.json","content":"{\"a\":1}"}],"cfgmd5s":[],"revisions":[]}})";
    return whole.substr(0, static_cast<std::size_t>(pick(0, whole.size() - 1)));
  }

  std::string array(int n) {
    std::string out = R"({"cmd":"config_md5","data":{"cfgmd5s":[)";
    for (int i = 0; i < n; ++i) out += fmt::format(R"({}{{"name":"fib.json","md5":"{}"}})", i ? "," : "", i);
    return out + "]}}";
  }

  std::mt19937 rng_;
};

TEST_F(HostilePayloads, NoCrashBoundedMemoryStillAnswers) {
  addDevices({"A7"});
  ASSERT_NO_FATAL_FAILURE(startService(2));  // error level: the payloads themselves are not logged
  ASSERT_EQ(bootCode("A7"), 1);
  const long before = residentKb();

  Generator gen(20261216);
  for (int n = 0; n < kPayloads; ++n) {
    device_->publish(kTopics[static_cast<std::size_t>(n) % kTopics.size()], gen.next(n / 7), 1);
  }
  // Huge arrays, the largest 16 MB, on every topic; twice, so that memory
  // the allocator keeps after the first round tells apart from memory lost
  // per message.
  long afterRound[2] = {0, 0};
  for (long& after : afterRound) {
    for (std::size_t mb : {1, 4, 16}) {
      for (const char* topic : kTopics) device_->publish(topic, Generator::hugeArray(mb << 20), 1);
    }
    // The service handles one device's messages in order: this reply comes
    // after every payload above was handled.
    ASSERT_EQ(bootCode("A7", 300s), 1);
    ASSERT_TRUE(service_->running()) << service_->stderrText().substr(0, 4000);
    after = residentKb();
  }
  RecordProperty("rss_before_kb", static_cast<int>(before));
  RecordProperty("rss_after_first_kb", static_cast<int>(afterRound[0]));
  RecordProperty("rss_after_second_kb", static_cast<int>(afterRound[1]));
  EXPECT_EQ(mismatchedDigests(*db_), 0);
#ifdef TARNVALE_SANITIZED
  // A sanitizer's allocator keeps freed memory in quarantine and shadow
  // memory beside it, so resident memory says nothing here; LeakSanitizer
  // looks for memory lost per message instead.
  GTEST_SKIP() << "memory bounds are checked in the build without sanitizers";
#endif
  // Generous: the huge payloads arrive faster than they are handled, so
  // several are held at once (received and queued, one being decoded), and
  // the allocator keeps freed memory for reuse. A decoder that kept one
  // record per element of a huge wrong array took 100 MB more than this.
  EXPECT_LT(afterRound[0], before + 96 * 1024) << "VmRSS before " << before << " kB, after " << afterRound[0];
  // Nothing is lost per message: a second round needs no more than the first.
  EXPECT_LT(afterRound[1], afterRound[0] + 16 * 1024)
      << "VmRSS after one round " << afterRound[0] << " kB, two " << afterRound[1];
}

// A payload above mqtt.maxPayloadBytes (4 MiB unless set) is dropped before
// it is copied, with one error line naming its topic and size: 16 MiB on
// every subscribed topic leaves memory where it was and stores nothing.
TEST_F(HostilePayloads, OversizedPayloadsAreDroppedWithALine) {
  addDevices({"A7"});
  ASSERT_NO_FATAL_FAILURE(startService(2));
  ASSERT_EQ(bootCode("A7"), 1);
  const std::string huge(16U << 20, 'x');
  for (const char* topic : kTopics) device_->publish(topic, huge, 1);
  for (const char* topic : kTopics) {
    SCOPED_TRACE(topic);
    EXPECT_TRUE(
        waitForLog(fmt::format("message on {} dropped: 16777216 bytes, above the limit of 4194304", topic), 60s));
  }
  ASSERT_EQ(bootCode("A7", 60s), 1);
  EXPECT_EQ(mismatchedDigests(*db_), 0);
  const long resident = residentKb();
  RecordProperty("rss_kb", static_cast<int>(resident));
#ifdef TARNVALE_SANITIZED
  GTEST_SKIP() << "memory bounds are checked in the build without sanitizers";
#endif
  EXPECT_LT(resident, 64 * 1024) << "VmRSS " << resident << " kB";
}

}  // namespace
}  // namespace tarnvale::testing
