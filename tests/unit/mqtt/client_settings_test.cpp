/*
 * Checks how broker settings are taken from the configuration and joined into the broker's
 * address, both with and without the tcp scheme.
 */
#include "mqtt/client_settings.h"

#include <gtest/gtest.h>


namespace tarnvale::mqtt {
namespace {

config::Config configWith(std::string host, std::uint16_t port, std::string user, std::string password) {
  config::Config cfg;
  cfg.Mqtt.Host = std::move(host);
  cfg.Mqtt.Port = port;
  cfg.Mqtt.Username = std::move(user);
  cfg.Mqtt.Password = std::move(password);
  return cfg;
}

TEST(ClientSettings, TakesBrokerAndAccountFromTheConfiguration) {
  const auto s = settingsFromConfig(configWith("127.0.0.1", 1883, "h_xdomxvva", "secret"));
  EXPECT_EQ(brokerUrl(s), "tcp://127.0.0.1:1883");
  EXPECT_EQ(brokerHostPort(s), "127.0.0.1:1883");
  // The configuration built above sets no client id, so this one comes from settingsFromConfig.
  EXPECT_EQ(s.clientId, "tarnvale");
  EXPECT_EQ(s.username, "h_xdomxvva");
  EXPECT_EQ(s.password, "secret");
}

TEST(ClientSettings, TheHostGoesIntoTheAddressUnchanged) {
  // The blanks around the host must survive: nothing trims or checks it on the way into the
  // address.
  const auto s = settingsFromConfig(configWith(" broker.example ", 8883, "u", ""));
  EXPECT_EQ(brokerUrl(s), "tcp:// broker.example :8883");
  EXPECT_EQ(brokerHostPort(s), " broker.example :8883");
}

}  // namespace
}  // namespace tarnvale::mqtt
