// GET /healthz on the real binary: 200 "ok" while the broker is connected
// and the database answers; 503 with a generic reason while the broker or the
// database is down (the database's own error goes to the log), and 200 again
// once it is back. The build-info series is on /metrics. A frozen database
// holds neither /healthz past its bound nor /metrics.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "scrape.h"
#include "support/process.h"
#include "support/stack_guard.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 9464;

// Asks /healthz until it answers `status`, or 60 s pass; the last answer.
HttpReply awaitHealth(long status) {
  HttpReply last;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto reply = fetch(kPort, "/healthz")) {
      last = *reply;
      if (last.status == status) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

class Health : public ::testing::Test {
 protected:
  void TearDown() override { std::remove("/etc/tarnvale.json"); }
};

TEST_F(Health, FlipsWithTheBrokerAndTheDatabase) {
  std::string cfg = stackConfig(4);
  cfg.insert(cfg.rfind('}'), fmt::format(R"(,"metrics":{{"address":"127.0.0.1","port":{}}})", kPort));
  writeServiceConfig(cfg);
  Process p({serviceBinary()});
  ASSERT_TRUE(p.waitForStderr(" Connected\n", 20s)) << p.stderrText();
  HttpReply reply = awaitHealth(200);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "ok\n");
  const auto metrics = fetchMetrics(kPort);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NE(metrics->find("\ntarnvale_build_info{version=\"0.1.0-1\"} 1\n"), std::string::npos) << *metrics;
  {
    StoppedServer broker("mosquitto");
    reply = awaitHealth(503);
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.body, "broker not connected\n");
    ASSERT_TRUE(broker.restart());
  }
  reply = awaitHealth(200);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "ok\n");
  {
    StoppedServer database("mariadb");
    reply = awaitHealth(503);
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.body, "database unavailable\n");
    EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 1) << reply.body;
    EXPECT_EQ(reply.body.find(env("TARNVALE_TEST_DB_PASS")), std::string::npos) << reply.body;
    EXPECT_TRUE(p.waitForStderr("healthz: database: ", 20s)) << p.stderrText();
    ASSERT_TRUE(database.restart());
  }
  reply = awaitHealth(200);
  EXPECT_EQ(reply.status, 200) << reply.body;
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(30s), 0);
}

TEST_F(Health, AFrozenDatabaseIsBoundedAndScrapesGoOn) {
  std::string cfg = stackConfig(4);
  cfg.insert(cfg.rfind('}'), fmt::format(R"(,"metrics":{{"address":"127.0.0.1","port":{}}})", kPort));
  writeServiceConfig(cfg);
  Process p({serviceBinary()});
  ASSERT_TRUE(p.waitForStderr(" Connected\n", 20s)) << p.stderrText();
  ASSERT_EQ(awaitHealth(200).status, 200);
  {
    FrozenDatabase frozen;
    // The check hangs on the frozen server: the answer comes at the bound
    // (the client would give up after 20 s), unhealthy and generic.
    std::optional<HttpReply> health = fetch(kPort, "/healthz");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 503);
    EXPECT_TRUE(health->body == "health check timed out\n" || health->body == "database unavailable\n") << health->body;
    // While that check still hangs, scrapes are answered, and so are
    // further health requests.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(fetchMetrics(kPort).has_value());
      const auto again = fetch(kPort, "/healthz");
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->status, 503);
    }
    EXPECT_TRUE(p.waitForStderr("healthz: the health check has not answered within 2000 ms", 20s)) << p.stderrText();
  }
  EXPECT_EQ(awaitHealth(200).status, 200);
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(60s), 0);
}

}  // namespace
}  // namespace tarnvale::testing
