/*
 * Applies a re-read configuration to the running service and works out which changes have to wait.
 * A reload loads the file into a separate record and goes no further on an error; otherwise it
 * applies the run-time settings, copies just those into the running record, and compares the two
 * records through a table of key readers. The running record therefore keeps describing what the
 * service really uses. Start-up shares the step that applies settings, and reloads run one after
 * another on the thread that waits for signals.
 */
#include "app/reload.h"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "app/settings.h"
#include "config/secrets.h"
#include "config/startup_warnings.h"
#include "logging/logger.h"

namespace tarnvale::app {
namespace {

// With TLS off the paths don't count: a new CaFile while Enabled is false on both sides compares
// "off" with "off", so no restart is asked for. With it on, the paths are compared, not what the
// files contain.
std::string tlsValue(const config::TlsConfig& t) {
  return t.Enabled ? fmt::format("on|{}|{}|{}", t.CaFile, t.CertFile, t.KeyFile) : "off";
}

// A key that needs a restart and how to read its value for comparison. The
// values are only compared, never logged: some are passwords.
struct RestartKey {
  std::string_view key;
  std::function<std::string(const config::Config&)> value;
};

// Built at the first call and kept for the life of the process. The table's order is the order of
// the warnings, and a key without an entry here is never reported.
const std::vector<RestartKey>& restartKeys() {
  using config::Config;
  static const std::vector<RestartKey> keys{
      {"workers", [](const Config& c) { return std::to_string(c.Workers); }},
      {"intakeLimit", [](const Config& c) { return std::to_string(c.IntakeLimit); }},
      {"intakeBytes", [](const Config& c) { return std::to_string(c.IntakeBytes); }},
      {"maxPushes", [](const Config& c) { return std::to_string(c.MaxPushes); }},
      {"mqtt.host", [](const Config& c) { return c.Mqtt.Host; }},
      {"mqtt.port", [](const Config& c) { return std::to_string(c.Mqtt.Port); }},
      {"mqtt.username", [](const Config& c) { return c.Mqtt.Username; }},
      {"mqtt.password", [](const Config& c) { return c.Mqtt.Password; }},
      {"mqtt.passwordFile", [](const Config& c) { return c.Mqtt.PasswordFile; }},
      {"mqtt.tls", [](const Config& c) { return tlsValue(c.Mqtt.Tls); }},
      {"mqtt.clientId", [](const Config& c) { return c.Mqtt.ClientId; }},
      {"mqtt.shareGroup", [](const Config& c) { return c.Mqtt.ShareGroup; }},
      {"mqtt.persistentSession", [](const Config& c) { return std::string(c.Mqtt.PersistentSession ? "1" : "0"); }},
      {"mqtt.maxPayloadBytes", [](const Config& c) { return std::to_string(c.Mqtt.MaxPayloadBytes); }},
      {"mqtt.maxQueuedBytes", [](const Config& c) { return std::to_string(c.Mqtt.MaxQueuedBytes); }},
      {"mail.username", [](const Config& c) { return c.Mail.Username; }},
      {"mail.password", [](const Config& c) { return c.Mail.Password; }},
      {"mail.passwordFile", [](const Config& c) { return c.Mail.PasswordFile; }},
      {"db.username", [](const Config& c) { return c.Db.Username; }},
      {"db.password", [](const Config& c) { return c.Db.Password; }},
      {"db.passwordFile", [](const Config& c) { return c.Db.PasswordFile; }},
      {"db.tls", [](const Config& c) { return tlsValue(c.Db.Tls); }},
      {"db.host", [](const Config& c) { return c.Db.Host; }},
      {"db.port", [](const Config& c) { return std::to_string(c.Db.Port); }},
      {"db.name", [](const Config& c) { return c.Db.Name; }},
      {"metrics", [](const Config& c) { return std::string(c.Metrics.Enabled ? "1" : "0"); }},
      {"metrics.address", [](const Config& c) { return c.Metrics.Address; }},
      {"metrics.port", [](const Config& c) { return std::to_string(c.Metrics.Port); }},
      {"history.keepDays", [](const Config& c) { return std::to_string(c.History.KeepDays); }},
  };
  return keys;
}

}  // namespace

std::vector<std::string> keysNeedingRestart(const config::Config& running, const config::Config& next) {
  std::vector<std::string> changed;
  for (const auto& k : restartKeys()) {
    if (k.value(running) != k.value(next)) changed.emplace_back(k.key);
  }
  return changed;
}

void applyRuntimeSettings(const config::Config& next, const RuntimeTargets& targets) {
  logging::processLogger().setLevel(next.LogLevel);
  // Start-up passes no queue, because none exists yet; Service::build gives the new queue its
  // quiet period itself.
  if (targets.alerts != nullptr) targets.alerts->setQuiet(alertQuietPeriod(next));
}

void reload(const std::string& path, config::Config& running, const RuntimeTargets& targets) {
  auto loaded = config::Load(path);
  // Skipped after a failed load, so the first error is the one reported.
  if (!loaded.error) loaded.error = config::ResolveSecrets(loaded.value, config::CredentialsDirectory());
  if (loaded.error) {
    // Load's errors give a position, never the file's text; a password
    // file's error names the file, never its content.
    TV_ERROR("reload: {}; the running settings stay", loaded.error->text());
    return;
  }
  config::Config next = std::move(loaded.value);
  config::ApplyDefaults(next);
  // The level first, so that the lines below follow the new one.
  applyRuntimeSettings(next, targets);
  // Only what was applied is copied. Taking over the whole record would make the comparison below
  // find nothing, and hide changes still waiting for a restart.
  running.LogLevel = next.LogLevel;
  running.Alerts = next.Alerts;
  TV_INFO("reload: {} read again, logLevel {}", path, next.LogLevel);
  // A misspelt key added since start-up is named as start-up names it.
  if (const auto unknown = config::UnknownKeysWarning(next); !unknown.empty()) TV_WARN("reload: {}", unknown);
  // If workers goes from 4 to 8, running stays at 4, so each later reload warns again until the
  // restart or until the file says 4 again.
  for (const auto& key : keysNeedingRestart(running, next)) {
    TV_WARN("reload: {} changed, it takes effect at the next restart", key);
  }
}

}  // namespace tarnvale::app
