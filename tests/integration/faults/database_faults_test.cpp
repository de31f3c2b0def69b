// The database goes away under the service: restarted during a stream of
// configuration reports, frozen with SIGSTOP, or out of disk space. The
// service fails the calls it must, stores nothing half, and serves again once
// the database is back.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"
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
    EXPECT_EQ(mismatchedDigests(), 0) << "after report " << serial;
  }
  // Reports after the restart are stored: the last one is what the row holds.
  const std::string last = fmt::format("{{\"serial\":{},\"routes\":\"r\"}}", serial);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((column("A7", "fib") != last || column("B3", "fib") != last) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(column("A7", "fib"), last);
  EXPECT_EQ(column("B3", "fib"), last);
  EXPECT_EQ(mismatchedDigests(), 0);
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
  EXPECT_EQ(mismatchedDigests(), 0);
  // Boots only update a row in place and still go through.
  EXPECT_EQ(bootCode("A7"), 1);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  device_->publish("local/devid/A7/report/config", configReport(2, big), 1);
  ASSERT_TRUE(waitForLog("A7 config saved", 60s));
  EXPECT_EQ(column("A7", "JSON_VALUE(fib, '$.serial')"), "2");
  EXPECT_EQ(mismatchedDigests(), 0);
  EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace tarnvale::testing
