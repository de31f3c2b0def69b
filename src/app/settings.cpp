#include "app/settings.h"

#include "config/builtin.h"

namespace tarnvale::app {

mqtt::ClientSettings brokerSettings(const config::Config& cfg) {
  mqtt::ClientSettings s;
  s.host = cfg.Mqtt.Host;
  s.port = cfg.Mqtt.Port;
  s.clientId = std::string(config::kMqttClientId);
  s.username = cfg.Mqtt.Username;
  s.password = cfg.Mqtt.Password;
  s.maxInflight = config::mqttMaxInflight();
  return s;
}

db::Settings databaseSettings(const config::Config& cfg) {
  db::Settings s;
  s.user = cfg.Db.Username.empty() ? std::string(config::kDefaultDbUsername) : cfg.Db.Username;
  s.password = cfg.Db.Password;
  s.host = std::string(config::kDbHost);
  s.port = config::kDbPort;
  s.database = std::string(config::kDbName);
  return s;
}

mail::SenderSettings mailSettings(const config::Config& cfg) {
  return {cfg.Mail.Username, cfg.Mail.Password, std::string(config::smtpHost()), config::kSmtpPort, {}};
}

}  // namespace tarnvale::app
