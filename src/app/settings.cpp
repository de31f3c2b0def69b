/*
 * Turns the configuration record into the separate settings value each component is built from,
 * putting built-in values where certain fields are empty or zero. The functions keep no state and
 * don't call one another, so start-up may use them in any order.
 */
#include "app/settings.h"

#include "config/builtin.h"

namespace tarnvale::app {

mqtt::ClientSettings brokerSettings(const config::Config& cfg) {
  mqtt::ClientSettings s;
  s.host = cfg.Mqtt.Host;
  s.port = cfg.Mqtt.Port;
  // Only the client id has a fallback here; host and port are passed on exactly as configured.
  s.clientId = cfg.Mqtt.ClientId.empty() ? std::string(config::kMqttClientId) : cfg.Mqtt.ClientId;
  s.shareGroup = cfg.Mqtt.ShareGroup;
  s.persistentSession = cfg.Mqtt.PersistentSession;
  s.username = cfg.Mqtt.Username;
  s.password = cfg.Mqtt.Password;
  // Filled by position in the order of TlsSettings; the three paths are all strings, so swapping
  // two would still compile.
  s.tls = {cfg.Mqtt.Tls.Enabled, cfg.Mqtt.Tls.CaFile, cfg.Mqtt.Tls.CertFile, cfg.Mqtt.Tls.KeyFile};
  s.maxInflight = config::mqttMaxInflight();
  // Zero selects the built-in default, so it can't be used to ask for no limit.
  s.maxPayloadBytes = cfg.Mqtt.MaxPayloadBytes == 0 ? config::kDefaultMaxPayloadBytes : cfg.Mqtt.MaxPayloadBytes;
  s.maxBufferedBytes = cfg.Mqtt.MaxQueuedBytes == 0 ? config::kDefaultMaxQueuedBytes : cfg.Mqtt.MaxQueuedBytes;
  return s;
}

mqtt::IntakeBounds intakeBounds(const config::Config& cfg) {
  return {cfg.IntakeLimit == 0 ? config::kDefaultIntakeLimit : cfg.IntakeLimit,
          cfg.IntakeBytes == 0 ? config::kDefaultIntakeBytes : cfg.IntakeBytes};
}

db::Settings databaseSettings(const config::Config& cfg) {
  db::Settings s;
  s.user = cfg.Db.Username.empty() ? std::string(config::kDefaultDbUsername) : cfg.Db.Username;
  s.password = cfg.Db.Password;
  s.host = cfg.Db.Host.empty() ? std::string(config::kDbHost) : cfg.Db.Host;
  s.port = cfg.Db.Port == 0 ? config::kDbPort : cfg.Db.Port;
  s.database = cfg.Db.Name.empty() ? std::string(config::kDbName) : cfg.Db.Name;
  s.tls = {cfg.Db.Tls.Enabled, cfg.Db.Tls.CaFile, cfg.Db.Tls.CertFile, cfg.Db.Tls.KeyFile};
  return s;
}

mail::SenderSettings mailSettings(const config::Config& cfg) {
  return {cfg.Mail.Username,        cfg.Mail.Password, std::string(config::smtpHost()), config::kSmtpPort, {},
          config::alertRecipients()};
}

std::chrono::seconds alertQuietPeriod(const config::Config& cfg) {
  // Zero is passed through instead of being replaced by a default, because here it means off.
  return std::chrono::seconds(cfg.Alerts.QuietSeconds);
}

std::size_t bootBatchLimit() { return 64; }

handlers::PushSettings pushSettings(const config::Config& cfg) {
  // Three attempts have two pauses between them, so about 2 s of the 20 s go to waiting.
  return {.attempts = 3,
          .pause = std::chrono::seconds(1),
          .deadline = std::chrono::seconds(20),
          .maxRunning = cfg.MaxPushes == 0 ? config::kDefaultMaxPushes : cfg.MaxPushes};
}

}  // namespace tarnvale::app
