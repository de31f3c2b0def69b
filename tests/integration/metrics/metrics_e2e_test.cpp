// The real binary with the metrics endpoint on: after a fleet of boots, the
// counters agree with what the devices saw; a taken port ends start-up; no
// endpoint without the section.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "scrape.h"
#include "support/mariadb_admin.h"
#include "support/process.h"
#include "support/test_device.h"
#include "support/test_env.h"
#include "support/warm_up.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 9464;

std::string withMetrics(std::string cfg) {
  cfg.insert(cfg.rfind('}'), fmt::format(R"(,"metrics":{{"address":"127.0.0.1","port":{}}})", kPort));
  return cfg;
}

std::string bootPayload(const std::string& cmd) {
  return fmt::format(R"({{"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":0,"role":"device","cmd":"{}"}})",
                     cmd);
}

// Scrapes until `ready` holds for the difference to `before`, or 20 s pass.
Samples awaitScrape(const std::function<bool(const Samples&)>& ready) {
  Samples last;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto body = fetchMetrics(kPort)) {
      last = parseSamples(*body);
      if (ready(last)) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// A listening socket on 127.0.0.1:port, closed on destruction.
class Listener {
 public:
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

class MetricsEndpoint : public ::testing::Test {
 protected:
  void TearDown() override { std::remove("/etc/tarnvale.json"); }
};

TEST_F(MetricsEndpoint, CountersAgreeWithWhatAFleetOfBootsSaw) {
  MariadbAdmin db;
  db.exec("DELETE FROM devices");
  db.exec("DELETE FROM boot_msgs");
  // 50 devices managed from the cloud, 40 locally, 10 not registered.
  std::map<std::string, int> expectedCode;
  for (int i = 0; i < 100; ++i) {
    const std::string id = fmt::format("MX{:03}", i);
    const char* applyFrom = i < 50 ? "cloud" : (i < 90 ? "local" : nullptr);
    expectedCode[id] = i < 50 ? 1 : (i < 90 ? 0 : 2);
    if (applyFrom != nullptr) {
      db.exec(fmt::format("INSERT INTO devices (dev_id, apply_from) VALUES ('{}', '{}')", id, applyFrom));
    }
  }
  writeServiceConfig(withMetrics(stackConfig(4)));
  Process service({serviceBinary()});
  ASSERT_TRUE(service.waitForStderr("Connected\n", 30s)) << service.stderrText();
  TestDevice device("metrics-device", {"+/+/+/notify/boot/reply"});
  ASSERT_TRUE(warmUp(device, db, 50)) << service.stderrText();
  // The counters from here on belong to the load below. Every warm-up boot
  // is answered before this scrape (the replies are awaited).
  const Samples before = awaitScrape([](const Samples&) { return true; });
  ASSERT_FALSE(before.empty());
  device.clear();

  for (const auto& [id, code] : expectedCode) {
    device.publish(fmt::format("local/devid/{}/notify/boot", id), bootPayload("dev_boot"));
  }
  const auto replies = device.waitFor([](const ReceivedMessage& m) { return m.topic.rfind("local/devid/MX", 0) == 0; },
                                      expectedCode.size(), 120s);
  ASSERT_EQ(replies.size(), expectedCode.size());
  std::map<int, int> seen;  // code -> replies the devices got
  static const std::regex kCode(R"re("data":\{"code":([0-9]+)\})re");
  for (const auto& r : replies) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.payload, m, kCode)) << r.payload;
    const std::string id = r.topic.substr(std::string("local/devid/").size(), 5);
    EXPECT_EQ(std::stoi(m[1]), expectedCode[id]) << id;
    ++seen[std::stoi(m[1])];
  }

  const auto delta = [&before](const Samples& now, const std::string& name) {
    return sample(now, name) - sample(before, name);
  };
  // A handler's last steps (its error count, a mail) may end just after its
  // reply went out: await them.
  const Samples after = awaitScrape([&](const Samples& now) {
    return delta(now, "tarnvale_handler_errors_total") >= 10 &&
           delta(now, "tarnvale_mails_sent_total") + delta(now, "tarnvale_mails_failed_total") >= 10;
  });
  EXPECT_EQ(delta(after, R"(tarnvale_messages_received_total{kind="notify/boot"})"), 100);
  EXPECT_EQ(delta(after, R"(tarnvale_boot_replies_total{code="1"})"), seen[1]);
  EXPECT_EQ(delta(after, R"(tarnvale_boot_replies_total{code="0"})"), seen[0]);
  EXPECT_EQ(delta(after, R"(tarnvale_boot_replies_total{code="2"})"), seen[2]);
  EXPECT_EQ(seen[1], 50);
  EXPECT_EQ(seen[0], 40);
  EXPECT_EQ(seen[2], 10);
  EXPECT_EQ(delta(after, R"(tarnvale_boot_replies_total{code="4"})"), 0);
  // Each unregistered device logs one error and raises one alert mail.
  EXPECT_EQ(delta(after, "tarnvale_handler_errors_total"), 10);
  EXPECT_EQ(delta(after, "tarnvale_mails_queued_total"), 10);
  EXPECT_EQ(delta(after, "tarnvale_mails_sent_total"), 10);
  EXPECT_EQ(delta(after, "tarnvale_mails_failed_total"), 0);
  // Boots go to the database one call each, or the ones that wait together
  // in one call, and the first boots among them in one more: the 90
  // registered devices boot for the first time here, so at least two calls
  // and at most one per boot plus one per first boot.
  EXPECT_GE(delta(after, "tarnvale_db_statements_total"), 2);
  EXPECT_LE(delta(after, "tarnvale_db_statements_total"), 190);
  EXPECT_EQ(delta(after, "tarnvale_db_errors_total"), 0);
  EXPECT_EQ(sample(after, R"(tarnvale_db_statement_duration_seconds_bucket{le="+Inf"})"),
            sample(after, "tarnvale_db_statement_duration_seconds_count"));
  EXPECT_EQ(sample(after, "tarnvale_db_statement_duration_seconds_count"),
            sample(after, "tarnvale_db_statements_total"));
  EXPECT_EQ(sample(after, "tarnvale_broker_connected"), 1);
  EXPECT_GT(sample(after, "tarnvale_resident_memory_bytes"), 1e6);

  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(20s), 0);
}

TEST_F(MetricsEndpoint, PortInUseEndsStartUp) {
  Listener taken(kPort);
  ASSERT_TRUE(taken.ok());
  writeServiceConfig(withMetrics(stackConfig(4)));
  Process service({serviceBinary()});
  ASSERT_EQ(service.waitExit(20s), 1);
  const std::string err = service.stderrText();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(fatal main\.cpp:[0-9]+ \.main\(\) init failed:metrics: )"
                                                R"(listen 127\.0\.0\.1:9464: Address already in use\n\n$)")))
      << err;
  EXPECT_EQ(err.find("Version:"), std::string::npos);
}

TEST_F(MetricsEndpoint, NoSectionNoEndpoint) {
  writeServiceConfig(stackConfig(4));
  Process service({serviceBinary()});
  ASSERT_TRUE(service.waitForStderr("Version: 0.1.0-1\n", 20s));
  EXPECT_EQ(fetchMetrics(kPort), std::nullopt);
  // And the port is free for anyone else.
  EXPECT_TRUE(Listener(kPort).ok());
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(20s), 0);
}

}  // namespace
}  // namespace tarnvale::testing
