// The broker connection over TLS: it carries messages both ways with the
// broker's certificate from the test CA, and it refuses a broker whose
// certificate it cannot verify, saying why, without ever connecting.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "broker_fixture.h"
#include "support/process.h"
#include "support/test_certs.h"
#include "support/test_env.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::env;

std::uint16_t tlsPort() { return static_cast<std::uint16_t>(std::stoi(env("TARNVALE_TEST_MQTT_TLS_PORT"))); }

TEST_F(BrokerTest, MessagesGoBothWaysOverTls) {
  useBroker("127.0.0.1", tlsPort());
  settings_.tls = {true, env("TARNVALE_TEST_CA_CERT"), "", ""};
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  awaitSubscriptions();
  // The client's own publication comes back through its subscription.
  recorder_.clear();
  ASSERT_TRUE(client().publish(kRoutes[1].sample, 2, false, "over-tls"));
  ASSERT_TRUE(recorder_.waitForCount(1, 10s));
  EXPECT_EQ(recorder_.all().front().payload, "over-tls");
}

TEST_F(BrokerTest, AnUnverifiedBrokerIsRefusedWithTheLibrarysReason) {
  std::string dir = (std::filesystem::temp_directory_path() / "tarnvale-mqtt-tls-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const auto untrusted = tarnvale::testing::untrustedCertificate(dir);
  struct Case {
    const char* name;
    const char* host;
    std::uint16_t port;
    std::string caFile;
    const char* reason;
  };
  const Case cases[] = {
      // The broker's chain ends at an authority the client does not trust.
      {"untrusted authority", "127.0.0.1", tlsPort(), untrusted.cert,
       "connect failed: certificate verify failed: self-signed certificate in certificate chain\n"},
      // The test CA is not among the system's authorities.
      {"system trust store", "127.0.0.1", tlsPort(), "", "connect failed: certificate verify failed: "},
      // Signed by the trusted CA, but for other names than the one dialled.
      {"host name", "127.0.0.2", tlsPort(), env("TARNVALE_TEST_CA_CERT"),
       "connect failed: host name verification failed\n"},
      // A broker that does not speak TLS on that port.
      {"plain listener", "127.0.0.1", 1883, env("TARNVALE_TEST_CA_CERT"), "connect failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings settings = settings_;
    settings.host = c.host;
    settings.port = c.port;
    settings.tls = {true, c.caFile, "", ""};
    tarnvale::testing::FakeClock clock;
    auto made = BrokerClient::create(
        settings, {}, [](Message) {}, clock, metrics_);
    ASSERT_FALSE(made.error) << made.error->text();
    const std::size_t before = logText().size();
    made.value->start();
    clock.advance(3s);  // one attempt, and no other while the clock stands
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (countOccurrences(logText().substr(before), "connect failed: ") == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(made.value->hasConnected());
    made.value.reset();
    const std::string text = logText().substr(before);
    EXPECT_EQ(countOccurrences(text, c.reason), 1) << text;
    EXPECT_EQ(countOccurrences(text, kConnected), 0) << text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
