#pragma once
// The configuration record, read once by Init at start-up and handed to what
// it configures.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarnvale::config {

// TLS towards a server: on when the section has a "tls" object. The server's
// certificate and host name are always verified, against `CaFile` or, when
// it is empty, the system's trust store. `CertFile` and `KeyFile` give a
// client certificate.
struct TlsConfig {
  bool Enabled = false;
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;
};

struct MqttConfig {
  std::string Host;
  std::uint16_t Port = 0;
  std::string Username;
  std::string Password;
  // The password's file (its content, one trailing newline removed) instead
  // of "password"; read at start-up.
  std::string PasswordFile;
  // Scale-out: the client identifier (empty: the built-in one), the shared
  // subscription group (empty: plain subscriptions) and whether the broker
  // keeps the session across a restart of this instance.
  std::string ClientId;
  std::string ShareGroup;
  bool PersistentSession = false;
  TlsConfig Tls;
  // A received message larger than this is dropped before it is copied
  // (0: 4 MiB).
  std::uint32_t MaxPayloadBytes = 0;
  // Bytes of publications the client holds for the broker, beside their
  // count (0: 64 MiB).
  std::uint64_t MaxQueuedBytes = 0;
  const std::string& GetHost() const { return Host; }
  std::uint16_t GetPort() const { return Port; }
};

struct MailConfig {
  std::string Username;
  std::string Password;
  std::string PasswordFile;
  const std::string& GetUsername() const { return Username; }
  const std::string& GetPassword() const { return Password; }
};

struct DbConfig {
  std::string Username;
  std::string Password;
  std::string PasswordFile;
  // Where the database is (empty or 0: the built-in address and name).
  std::string Host;
  std::uint16_t Port = 0;
  std::string Name;
  TlsConfig Tls;
};

// Optional HTTP endpoint for metrics: off unless the file has a "metrics"
// object.
struct MetricsConfig {
  bool Enabled = false;
  std::string Address;     // "127.0.0.1" when empty
  std::uint16_t Port = 0;  // 9464 when 0
};

// Configuration history: with KeepDays > 0 every change of a stored document
// is recorded in `config_history` and kept that many days. 0: off.
struct HistoryConfig {
  std::uint32_t KeepDays = 0;
  // The file has a "history" object (keepDays 0 in it is a choice, not an
  // omission): tarnvalectl warns when it writes documents without one.
  bool Given = false;
};

// Alert windows: with QuietSeconds > 0 repeats of one alert of one device
// within that many seconds are counted and mailed as one count. 0: off.
struct AlertsConfig {
  std::uint32_t QuietSeconds = 0;
};

struct Config {
  std::uint32_t LogLevel = 0;
  // Delivery lanes (1 to 64): messages of different devices are handled in
  // parallel on this many workers. Absent or 0: 1.
  std::uint32_t Workers = 0;
  // Received messages the lanes hold at most together before the broker
  // client stops reading from the broker (0: 10,000).
  std::uint32_t IntakeLimit = 0;
  // Payload bytes the lanes hold at most together, beside the count
  // (0: 64 MiB).
  std::uint64_t IntakeBytes = 0;
  // Policy file pushes running at once at most (0: 1,000).
  std::uint32_t MaxPushes = 0;
  MqttConfig Mqtt;
  MailConfig Mail;
  DbConfig Db;
  MetricsConfig Metrics;
  HistoryConfig History;
  AlertsConfig Alerts;
  // Keys the decoder does not know, with their paths as written ("mqtt.tsl"),
  // in file order: ignored, but named, since a typo can turn a setting off.
  std::vector<std::string> UnknownKeys;
};

// Decodes a configuration document into `out` (no defaults applied).
MaybeError Decode(std::string_view json, Config& out);

// A key the decoder takes: its path ("mqtt.tls.caFile") and what it holds.
struct DecodedKey {
  enum class Kind { Text, Boolean, Number, Object };
  std::string path;
  Kind kind;
};
// Every key Decode takes, in the order of its table: the values, and the
// objects whose presence turns a feature on ("metrics", "mqtt.tls"); the
// sections that only group keys ("mqtt") are not listed.
std::vector<DecodedKey> DecodedKeys();
// Applies the defaults for empty values, in their fixed order.
void ApplyDefaults(Config& cfg);
// The record with every field named and the passwords masked.
std::string Describe(const Config& cfg);

// Reads and decodes `path` (no defaults applied, nothing logged). Errors
// never quote the file's text.
Result<Config> Load(const std::string& path);

// Reads `path` and the password files it names (config/secrets.h) and
// applies the defaults; on failure logs one line on the default logger and
// returns the error.
Result<Config> Init(const std::string& path);

}  // namespace tarnvale::config
