#pragma once
// Every setting that is built in rather than read from the configuration file.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_options.h"

namespace tarnvale::config {

// TARNVALE_VERSION of the build: "0.1.0-1".
inline constexpr std::string_view kVersion = TARNVALE_VERSION_VALUE;
inline constexpr std::string_view kConfigPath = "/etc/tarnvale.json";

inline constexpr std::string_view kMqttClientId = "tarnvale";
inline constexpr std::string_view kDefaultMqttHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultMqttPort = 1883;
inline constexpr std::string_view kDefaultMqttUsername = "h_xdomxvva";

inline constexpr std::string_view kDbHost = "127.0.0.1";
inline constexpr unsigned kDbPort = 3306;
inline constexpr std::string_view kDbName = "test";
inline constexpr std::string_view kDefaultDbUsername = "tarnvale";
// "alerts"/"quietSeconds": one day at most.
inline constexpr std::uint32_t kMaxAlertQuietSeconds = 86400;
// The metrics endpoint, when the file turns it on without saying where.
inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultMetricsPort = 9464;

inline constexpr std::uint32_t kMaxWorkers = 64;
// "history"/"keepDays": ten years at most.
inline constexpr std::uint32_t kMaxHistoryKeepDays = 3650;
// Policy file pushes that run at once at most; a report that would start
// another is dropped. Each holds a database lock and a copy of its file.
inline constexpr std::uint32_t kDefaultMaxPushes = 1000;
inline constexpr std::uint32_t kMaxMaxPushes = 1000000;
// What the lanes hold at most before the broker client stops reading.
inline constexpr std::uint32_t kDefaultIntakeLimit = 10000;
inline constexpr std::uint32_t kMaxIntakeLimit = 10000000;
// Payload bytes the lanes hold at most before the broker client stops
// reading, and bytes of publications held for the broker; 64 GiB at most.
inline constexpr std::uint64_t kDefaultIntakeBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kDefaultMaxQueuedBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxHeldBytes = std::uint64_t{64} << 30;
// The largest message taken from the broker; MQTT's own limit is 256 MiB.
inline constexpr std::uint32_t kDefaultMaxPayloadBytes = 4U << 20;
inline constexpr std::uint32_t kMaxPayloadBytes = 268435455;

inline constexpr unsigned kSmtpPort = 465;
// Build option TARNVALE_SMTP_HOST.
std::string_view smtpHost();
// Build option TARNVALE_ALERT_RECIPIENTS: three addresses, in order.
const std::vector<std::string>& alertRecipients();
// Build option TARNVALE_MQTT_MAX_INFLIGHT.
int mqttMaxInflight();

inline constexpr std::array<std::string_view, 3> validModemRevisions{
    "RM500QGLABR11A06M4G",
    "EM06ELAR03A09M4G",
    "A50C4B07A7600M7",
};

}  // namespace tarnvale::config
