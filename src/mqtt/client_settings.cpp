#include "mqtt/client_settings.h"

#include <fmt/format.h>

#include "config/builtin.h"

namespace tarnvale::mqtt {

ClientSettings settingsFromConfig(const config::Config& cfg) {
  ClientSettings s;
  s.host = cfg.Mqtt.Host;
  s.port = cfg.Mqtt.Port;
  s.clientId = std::string(config::kMqttClientId);
  s.username = cfg.Mqtt.Username;
  s.password = cfg.Mqtt.Password;
  s.maxInflight = config::mqttMaxInflight();
  return s;
}

std::string brokerUrl(const ClientSettings& s) { return fmt::format("tcp://{}:{}", s.host, s.port); }

std::string brokerHostPort(const ClientSettings& s) { return fmt::format("{}:{}", s.host, s.port); }

}  // namespace tarnvale::mqtt
