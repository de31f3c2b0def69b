// The database goes away under the service: restarted during a stream of
// configuration reports, frozen with SIGSTOP, or out of disk space. The
// service fails the calls it must, stores nothing half, and serves again once
// the database is back.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"
#include "support/mqtt_test_client.h"
#include "support/stack_guard.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using DatabaseFaults = FaultTest;

std::string configReport(int serial, const std::string& fibBody) {
  return fmt::format(
      R"({{"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":1,"role":"device","cmd":"config","data":{{"configs":[)"
      R"({{"name":"fib.json","content":"{{\"serial\":{},\"routes\":\"{}\"}}"}},)"
      R"({{"name":"nat.json","content":"{{\"serial\":{}}}"}}]}}}})",
      serial, fibBody, serial);
}

// Every boot 0..count-1 answered exactly once, each with code 1 (managed
// from the cloud).
void expectEachBootAnsweredOnceFromTheCloud(const MqttTestClient& replies, int count, std::string (*uuidOf)(int)) {
  std::map<std::string, int> answers;
  int notCloud = 0;
  for (const auto& m : replies.received()) {
    const auto at = m.payload.find("\"uuid\":\"");
    ASSERT_NE(at, std::string::npos) << m.payload;
    ++answers[m.payload.substr(at + 8, 36)];
    if (m.payload.find("\"code\":1") == std::string::npos) ++notCloud;
  }
  EXPECT_EQ(notCloud, 0);
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto it = answers.find(uuidOf(i));
    const int answered = it == answers.end() ? 0 : it->second;
    ASSERT_EQ(answered, 1) << "boot " << i << " answered " << answered << " times";
  }
}

TEST_F(DatabaseFaults, RestartDuringConfigurationReports) {
  addDevices({"A7", "B3"});
  ASSERT_NO_FATAL_FAILURE(startService());
  int serial = 0;
  const auto reportBoth = [&] {
    ++serial;
    for (const char* id : {"A7", "B3"}) {
      device_->publish(fmt::format("local/devid/{}/report/config", id), configReport(serial, "r"), 0);
    }
  };
  for (int i = 0; i < 50; ++i) reportBoth();
  {
    StoppedServer database("mariadb");
    // Reports while the database is down fail, each with an error line.
    for (int i = 0; i < 20; ++i) reportBoth();
    ASSERT_TRUE(database.restart());
  }
  // Documents and digests match after everything the outage left behind.
  db_ = std::make_unique<MariadbAdmin>();
  for (int i = 0; i < 50; ++i) {
    reportBoth();
    EXPECT_EQ(mismatchedDigests(*db_), 0) << "after report " << serial;
  }
  // Reports after the restart are stored: the last one is what the row holds.
  const std::string last = fmt::format("{{\"serial\":{},\"routes\":\"r\"}}", serial);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((column("A7", "fib") != last || column("B3", "fib") != last) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(column("A7", "fib"), last);
  EXPECT_EQ(column("B3", "fib"), last);
  EXPECT_EQ(mismatchedDigests(*db_), 0);
  EXPECT_EQ(bootCode("A7"), 1);
  EXPECT_TRUE(service_->running());
}

TEST_F(DatabaseFaults, FrozenDatabaseFailsWithinTheTimeOutsThenServes) {
  addDevices({"A7"});
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_EQ(bootCode("A7"), 1);
  {
    FrozenDatabase frozen;
    // Read time-out (30 s), then one more try on a fresh connection, which
    // cannot be greeted (10 s) or answered (30 s): code 4 well within 90 s.
    EXPECT_EQ(bootCode("A7", 90s), 4);
    frozen.thaw();
  }
  // The first boot after the thaw may still meet a connection that timed out
  // while the server was frozen; it is dropped and a fresh one serves.
  EXPECT_EQ(bootCode("A7", 60s), 1);
  EXPECT_EQ(bootCode("A7", 60s), 1);
  EXPECT_TRUE(service_->running());
}

// A stop while the database stays frozen, with a boot handler waiting on it
// and boots and reports queued behind it: the stop cuts the database calls
// off at its limit, waits for the handler to leave, names what it did not
// handle in its one warning and ends; no handler writes a line after the
// exit line.
TEST_F(DatabaseFaults, StopEndsWhileTheDatabaseStaysFrozen) {
  addDevices({"A7", "B3"});
  ASSERT_NO_FATAL_FAILURE(startService());
  FrozenDatabase frozen;
  for (int i = 0; i < 5; ++i) {
    device_->publish("local/devid/A7/notify/boot", bootPayload(uuidOf(i)), 1);
    device_->publish("local/devid/B3/report/config", configReport(i, "r"), 1);
  }
  ASSERT_TRUE(waitForLog(".pnBootHandle() local/devid/A7/notify/boot", 30s)) << service_->stderrText();
  const auto stopAt = std::chrono::steady_clock::now();
  service_->signal(SIGTERM);
  // The documented bound, about 14 s, and a margin.
  const auto status = service_->waitExit(16s);
  const auto took = std::chrono::steady_clock::now() - stopAt;
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(status.has_value()) << "still running 16 s after SIGTERM with the database frozen";
  EXPECT_EQ(*status, 0);
  const std::string log = service_->stderrText();
  EXPECT_NE(log.find("database calls still under way after 10 s were cut off"), std::string::npos) << log;
  // The boot cut off at the limit was answered; what was queued behind it
  // is named.
  EXPECT_NE(log.find("/notify/boot/reply"), std::string::npos) << log;
  const auto lost = linesStartingWith(log, "warning main.cpp:");
  ASSERT_EQ(lost.size(), 1U) << log;
  EXPECT_TRUE(std::regex_search(lost[0], std::regex(R"(stop: lost: [1-9][0-9]* received messages not handled, )"
                                                    R"(0 lane workers left inside a handler, 0 publications)")))
      << lost[0];
  const auto exitLine = log.find("tarnvale exit");
  ASSERT_NE(exitLine, std::string::npos) << log;
  const auto afterExit = log.find('\n', exitLine);
  EXPECT_TRUE(afterExit == std::string::npos || log.find_first_not_of('\n', afterExit) == std::string::npos)
      << "lines after the exit line:\n"
      << log.substr(exitLine);
}

// The highest resident memory of the service, sampled every 100 ms on a
// thread of its own until stop().
class PeakResidentMemory {
 public:
  explicit PeakResidentMemory(std::function<long()> sample)
      : sampler_([this, sample = std::move(sample)](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            peakKb_ = std::max(peakKb_.load(), sample());
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  long stop() {
    sampler_.request_stop();
    sampler_.join();
    return peakKb_;
  }

 private:
  std::atomic<long> peakKb_{0};
  std::jthread sampler_;
};

// A mass reboot meets a frozen database: the lanes fill up to the intake
// limit, the service stops reading and the broker keeps the rest. Once the
// database is back, every boot is answered exactly once, and memory stayed
// bounded all along.
TEST_F(DatabaseFaults, MassRebootWhileTheDatabaseIsFrozen) {
  constexpr int kDevices = 200;
  constexpr int kPublishers = 4;
  constexpr int kBoots = 20000;
  const auto deviceOf = [](int boot) { return fmt::format("M{:03}", boot % kDevices); };
  std::vector<std::string> ids;
  for (int i = 0; i < kDevices; ++i) ids.push_back(deviceOf(i));
  addDevices(ids);
  ASSERT_NO_FATAL_FAILURE(startService(2));
  MqttTestClient replies(MqttTestClient::deviceAccount("mass-reboot-replies"));
  replies.subscribe("local/devid/+/notify/boot/reply", 1);
  PeakResidentMemory peak([this] { return residentKb(); });

  const auto frozenAt = std::chrono::steady_clock::now();
  {
    FrozenDatabase frozen;
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([p, &deviceOf] {
        MqttTestClient device(MqttTestClient::deviceAccount(fmt::format("mass-reboot-{}", p)));
        for (int i = p; i < kBoots; i += kPublishers) {
          device.publish(fmt::format("local/devid/{}/notify/boot", deviceOf(i)), bootPayload(uuidOf(i)), 1);
        }
      });
    }
    publishers.clear();  // joins: every boot is with the broker
    const auto published = std::chrono::steady_clock::now() - frozenAt;
    RecordProperty("publish_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(published).count()));
    std::this_thread::sleep_until(frozenAt + 15s);
    EXPECT_EQ(replies.receivedCount(), 0U) << "answered while the database was frozen";
    frozen.thaw();
  }

  EXPECT_TRUE(replies.waitForCount(kBoots, 600s)) << replies.receivedCount() << " of " << kBoots << " answered";
  std::this_thread::sleep_for(2s);  // for an answer sent twice
  const long peakKb = peak.stop();
  RecordProperty("peak_rss_kb", static_cast<int>(peakKb));

  ASSERT_NO_FATAL_FAILURE(expectEachBootAnsweredOnceFromTheCloud(replies, kBoots, &uuidOf));
  EXPECT_EQ(std::stoi(db_->scalar("SELECT COUNT(*) FROM boot_msgs").value_or("0")), kDevices);
  EXPECT_TRUE(service_->running());
#ifdef TARNVALE_SANITIZED
  GTEST_SKIP() << "memory bounds are checked in the build without sanitizers";
#endif
  EXPECT_LT(peakKb, 64 * 1024) << "peak VmRSS " << peakKb << " kB";
}

// Large boots from one device meet a frozen database: the lanes fill up to
// their byte bound (the default 64 MiB, far below the count bound), the
// service stops reading and the broker keeps the rest. Each boot carries a
// field the decoder skips, so that it is 3 MiB, under the payload limit.
// Once the database is back every boot is answered exactly once, and the
// service's memory stayed bounded by bytes all along.
TEST_F(DatabaseFaults, LargeBootsWhileTheDatabaseIsFrozen) {
#ifdef TARNVALE_SANITIZED
  // Instrumented, publishing 450 MiB outlasts the database's read time-out
  // and the first boot fails; 40 boots (120 MiB) still fill intakeBytes.
  constexpr int kBoots = 40;
#else
  constexpr int kBoots = 150;
#endif
  constexpr std::size_t kBootBytes = 3U << 20;
  addDevices({"L1"});
  ASSERT_NO_FATAL_FAILURE(startService(2));
  MqttTestClient replies(MqttTestClient::deviceAccount("large-boot-replies"));
  replies.subscribe("local/devid/L1/notify/boot/reply", 1);
  PeakResidentMemory peak([this] { return residentKb(); });
  const auto largeBoot = [](const std::string& uuid) {
    std::string payload = bootPayload(uuid);
    payload.pop_back();  // the closing brace
    const std::string head = R"(,"pad":")";
    payload += head + std::string(kBootBytes - payload.size() - head.size() - 2, 'x') + "\"}";
    return payload;
  };
  ASSERT_EQ(largeBoot(uuidOf(0)).size(), kBootBytes);

  const auto frozenAt = std::chrono::steady_clock::now();
  {
    FrozenDatabase frozen;
    MqttTestClient device(MqttTestClient::deviceAccount("large-boots"));
    for (int i = 0; i < kBoots; ++i) device.publish("local/devid/L1/notify/boot", largeBoot(uuidOf(i)), 1);
    const auto published = std::chrono::steady_clock::now() - frozenAt;
    RecordProperty("publish_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(published).count()));
    // Long enough for the service to meet the bound and pause several
    // times, short of the database's read time-out (30 s).
    std::this_thread::sleep_until(frozenAt + 20s);
    EXPECT_EQ(replies.receivedCount(), 0U) << "answered while the database was frozen";
    frozen.thaw();
  }

  EXPECT_TRUE(replies.waitForCount(kBoots, 600s)) << replies.receivedCount() << " of " << kBoots << " answered";
  std::this_thread::sleep_for(2s);  // for an answer sent twice
  const long peakKb = peak.stop();
  RecordProperty("peak_rss_kb", static_cast<int>(peakKb));

  ASSERT_NO_FATAL_FAILURE(expectEachBootAnsweredOnceFromTheCloud(replies, kBoots, &uuidOf));
  EXPECT_TRUE(service_->running());
#ifdef TARNVALE_SANITIZED
  GTEST_SKIP() << "memory bounds are checked in the build without sanitizers";
#endif
  EXPECT_LT(peakKb, 160 * 1024) << "peak VmRSS " << peakKb << " kB";
}

// Fills the file system holding `dir` with a file of zeros until no space
// is left; returns the file's path.
std::string fillDisk(const std::string& dir) {
  const std::string path = dir + "/filler";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return path;
  const std::vector<char> block(1 << 16, 0);
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
  return path;
}

TEST_F(DatabaseFaults, FullDiskUnderTheDatabase) {
  addDevices({"A7"});
  const std::string dataDir = env("TARNVALE_STACK_DIR") + "/mariadb/data";
  DatabaseOnSmallDisk small(directoryBytes(dataDir) + (64ULL << 20));
  ASSERT_TRUE(small.started());
  db_ = std::make_unique<MariadbAdmin>();
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_EQ(bootCode("A7"), 1);
  const std::string before = column("A7", "fib");

  const std::string filler = fillDisk(small.dataDir());
  // A report too large for what is left (and within the payload limit): the
  // write fails, nothing is stored.
  const std::string big(3 << 20, 'x');
  device_->publish("local/devid/A7/report/config", configReport(1, big), 1);
  ASSERT_TRUE(waitForLog("is full", 60s)) << service_->stderrText().substr(0, 4000);
  EXPECT_EQ(countOccurrences(service_->stderrText(), "A7 config saved"), 0);
  EXPECT_EQ(column("A7", "fib"), before);
  EXPECT_EQ(mismatchedDigests(*db_), 0);
  // Boots only update a row in place and still go through.
  EXPECT_EQ(bootCode("A7"), 1);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  device_->publish("local/devid/A7/report/config", configReport(2, big), 1);
  ASSERT_TRUE(waitForLog("A7 config saved", 60s));
  EXPECT_EQ(column("A7", "JSON_VALUE(fib, '$.serial')"), "2");
  EXPECT_EQ(mismatchedDigests(*db_), 0);
  EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace tarnvale::testing
