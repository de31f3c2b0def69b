/*
 * Turns the JSON configuration file into a Config record, checks it, fills in defaults and
 * describes it for the log. A table of Field entries, built over one record, ties each key to a
 * closure that stores into that record; decodeObject walks the document against the table, and
 * DecodedKeys lists the keys from the same table. Init runs the steps in order: load and decode,
 * resolve the password files, apply defaults, log warnings and the debug description. Until
 * ApplyDefaults has run, zero or empty means "not set", so the range checks in Decode let zero
 * through.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/equal_fold.h"
#include "config/builtin.h"
#include "config/secrets.h"
#include "config/startup_warnings.h"
#include "config/syntax_error.h"
#include "logging/default_logger.h"

namespace tarnvale::config {
namespace {

using Json = nlohmann::ordered_json;

// A type mismatch is reported by JSON type alone, so a password under the wrong key does not end
// up in the log.
std::string typeName(const Json& value) {
  if (value.is_number()) return "number";
  return value.type_name();
}

// One record field: its JSON key, how a value is stored into it, what it
// holds, and for an object its members.
struct Field {
  // A view, not a copy: the tables pass string literals, which outlive every Field.
  std::string_view key;
  std::function<MaybeError(const Json&, std::string_view path)> assign;
  DecodedKey::Kind kind = DecodedKey::Kind::Object;
  std::vector<Field> members;
  bool grouping = false;  // a section that only groups its members
};

// A key as the file spells it, quoted and escaped when it holds anything
// but visible ASCII, so that a log line stays one line.
std::string printableKey(const std::string& key) {
  for (const char c : key) {
    // Bytes above 0x7F are caught whether char is signed (negative, so below the space) or
    // unsigned (above the tilde). A key with a line break in it comes out quoted with \n spelled
    // as two characters.
    if (c <= ' ' || c > '~') return fmt::format("{:?}", key);
  }
  // An empty key shows as a pair of quotes, so that the message still points at something.
  return key.empty() ? std::string("\"\"") : key;
}

// Where decodeObject puts keys it does not know; without a sink (inside a
// "tls" object, where a misspelt key would quietly weaken the check) an
// unknown key is an error.
using UnknownSink = std::vector<std::string>*;

// Declared ahead of its definition because the closures of objectField, metricsField and tlsField
// call it for nested objects.
MaybeError decodeObject(const Json& value, std::string_view path, const std::vector<Field>& fields,
                        UnknownSink unknown);

// The closure keeps a reference to `target`, here and in the other field makers, so the record
// must outlive the table and stay where it is while the table is in use.
Field textField(std::string_view key, std::string& target) {
  return {key,
          [&target](const Json& v, std::string_view path) -> MaybeError {
            // Checked first because the JSON library's get throws on a wrong type, while errors
            // here are returned as values.
            if (!v.is_string()) {
              return Error(fmt::format("config: cannot use {} as text for {}", typeName(v), path));
            }
            target = v.get<std::string>();
            return std::nullopt;
          },
          DecodedKey::Kind::Text,
          {},
          false};
}

// Takes only true and false; 0, 1 and "true" are refused.
Field boolField(std::string_view key, bool& target) {
  return {key,
          [&target](const Json& v, std::string_view path) -> MaybeError {
            if (!v.is_boolean()) {
              return Error(fmt::format("config: cannot use {} as a boolean for {}", typeName(v), path));
            }
            target = v.get<bool>();
            return std::nullopt;
          },
          DecodedKey::Kind::Boolean,
          {},
          false};
}

template <class Unsigned>
Field unsignedField(std::string_view key, Unsigned& target) {
  return {key,
          [&target](const Json& v, std::string_view path) -> MaybeError {
            // The target's own type sets the range: a 16-bit port takes 0 to 65535, so 70000 is
            // refused here instead of being cut to 4464 by the cast below.
            constexpr auto kMax = std::numeric_limits<Unsigned>::max();
            if (!v.is_number())
              return Error(fmt::format("config: cannot use {} as a number for {}", typeName(v), path));
            // Negative, fractional and too large numbers do not fit the field.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMax) {
              // The parser stores 1.0 and 1e3 as floating point, so they are refused too, although
              // their value is whole.
              return Error(fmt::format("config: number {} does not fit {} (0 to {})", v.dump(), path, kMax));
            }
            target = static_cast<Unsigned>(v.get<std::uint64_t>());
            return std::nullopt;
          },
          DecodedKey::Kind::Number,
          {},
          false};
}

// `fields` is kept twice: the closure decodes with one copy, and `members` holds the other so that
// listKeys can walk it.
Field objectField(std::string_view key, std::vector<Field> fields, UnknownSink unknown) {
  return {key,
          [fields, unknown](const Json& v, std::string_view path) { return decodeObject(v, path, fields, unknown); },
          DecodedKey::Kind::Object, fields, true};
}

// Stops at the first error, with the members before it already stored, so a caller must not use
// the record after a failure.
MaybeError decodeObject(const Json& value, std::string_view path, const std::vector<Field>& fields,
                        UnknownSink unknown) {
  // This also lets a document that is just `null` pass as an empty one.
  if (value.is_null()) return std::nullopt;  // null leaves the record as it is
  if (!value.is_object()) return Error(fmt::format("config: cannot use {} as an object for {}", typeName(value), path));
  // Members come in file order. Two spellings of one key, such as "port" and "Port", are separate
  // members that reach the same field, and the later one wins.
  for (const auto& [key, member] : value.items()) {
    const Field* match = nullptr;
    // The exact spelling is tried against the whole table before case is ignored, so an exact key
    // can't be taken by an earlier entry that differs only in case.
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (equalFold(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      // An unknown key is reported in the file's own spelling, since that is what the user has to
      // search for; known keys below are reported in the table's spelling.
      const std::string unknownPath = path.empty() ? printableKey(key) : fmt::format("{}.{}", path, printableKey(key));
      if (unknown == nullptr) return Error(fmt::format("config: unknown key {}", unknownPath));
      unknown->push_back(unknownPath);
      continue;
    }
    // Skipping null here, before `assign`, is what keeps "tls": null and "metrics": null off:
    // their closures would decode null without an error and then set Enabled.
    if (member.is_null()) continue;
    const std::string memberPath = path.empty() ? std::string(match->key) : fmt::format("{}.{}", path, match->key);
    if (auto err = match->assign(member, memberPath)) return err;
  }
  return std::nullopt;
}

// The "metrics" object turns the endpoint on; null or absent leaves it off.
Field metricsField(MetricsConfig& target, UnknownSink unknown) {
  // Both members are optional: "metrics": {} turns the endpoint on, and ApplyDefaults supplies the
  // address and port.
  std::vector<Field> fields{textField("address", target.Address), unsignedField("port", target.Port)};
  return {"metrics",
          [&target, fields, unknown](const Json& v, std::string_view path) -> MaybeError {
            if (auto err = decodeObject(v, path, fields, unknown)) return err;
            // Set only after the members decoded without an error.
            target.Enabled = true;
            return std::nullopt;
          },
          DecodedKey::Kind::Object, fields, false};
}

// `object`, which also notes in `given` that the file has it (null or
// absent leave it false).
Field noting(Field object, bool& given) {
  // The old closure is moved into the new one by copy before `object.assign` is overwritten;
  // capturing `object` by reference would leave the new closure calling itself through a dead
  // parameter.
  object.assign = [assign = object.assign, &given](const Json& v, std::string_view path) -> MaybeError {
    if (auto err = assign(v, path)) return err;
    given = true;
    return std::nullopt;
  };
  return object;
}

// The "tls" object of a section turns TLS on; null or absent leaves it off.
Field tlsField(TlsConfig& target) {
  // An empty "tls" object is enough to turn TLS on; the three paths may all stay empty.
  std::vector<Field> fields{textField("caFile", target.CaFile), textField("certFile", target.CertFile),
                            textField("keyFile", target.KeyFile)};
  return {"tls",
          [&target, fields](const Json& v, std::string_view path) -> MaybeError {
            if (auto err = decodeObject(v, path, fields, nullptr)) return err;
            target.Enabled = true;
            return std::nullopt;
          },
          DecodedKey::Kind::Object, fields, false};
}

// The endpoint binds to an address as given; a host name would pass here and
// fail at start-up.
MaybeError checkMetricsAddress(const MetricsConfig& metrics) {
  // Empty means "not set" here; ApplyDefaults fills it in later.
  if (metrics.Address.empty()) return std::nullopt;
  in6_addr scratch{};
  // One in6_addr is large enough for either family's result, which is thrown away; only the return
  // value matters.
  if (::inet_pton(AF_INET, metrics.Address.c_str(), &scratch) == 1 ||
      ::inet_pton(AF_INET6, metrics.Address.c_str(), &scratch) == 1) {
    return std::nullopt;
  }
  // The value is not quoted: errors about the file never repeat its text.
  return Error("config: metrics.address is not an IPv4 or IPv6 address");
}

MaybeError checkTls(const TlsConfig& tls, std::string_view section) {
  // Compares the two "is empty" answers: both set or both empty passes, one alone fails. A section
  // without a "tls" object has both empty and passes.
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return Error(fmt::format("config: {}.tls: certFile and keyFile go together", section));
  }
  return std::nullopt;
}

// Shows paths only, never what the files hold.
std::string describeTls(const TlsConfig& tls) {
  if (!tls.Enabled) return "";
  return fmt::format(" Tls:{{CaFile:{} CertFile:{} KeyFile:{}}}", tls.CaFile, tls.CertFile, tls.KeyFile);
}

// The fixed width hides the password's length, and an empty result still shows that none is set.
std::string mask(const std::string& secret) { return secret.empty() ? "" : "******"; }

// The table of the document's keys, storing into `out`; keys it does not
// know go to `unknown`.
std::vector<Field> documentFields(Config& out, UnknownSink unknown) {
  return {
      unsignedField("logLevel", out.LogLevel),
      unsignedField("workers", out.Workers),
      unsignedField("intakeLimit", out.IntakeLimit),
      unsignedField("intakeBytes", out.IntakeBytes),
      unsignedField("maxPushes", out.MaxPushes),
      objectField(
          "mqtt",
          {textField("host", out.Mqtt.Host), unsignedField("port", out.Mqtt.Port),
           textField("username", out.Mqtt.Username), textField("password", out.Mqtt.Password),
           textField("passwordFile", out.Mqtt.PasswordFile), textField("clientId", out.Mqtt.ClientId),
           textField("shareGroup", out.Mqtt.ShareGroup), boolField("persistentSession", out.Mqtt.PersistentSession),
           tlsField(out.Mqtt.Tls), unsignedField("maxPayloadBytes", out.Mqtt.MaxPayloadBytes),
           unsignedField("maxQueuedBytes", out.Mqtt.MaxQueuedBytes)},
          unknown),
      objectField("mail",
                  {textField("username", out.Mail.Username), textField("password", out.Mail.Password),
                   textField("passwordFile", out.Mail.PasswordFile)},
                  unknown),
      objectField("db",
                  {textField("username", out.Db.Username), textField("password", out.Db.Password),
                   textField("passwordFile", out.Db.PasswordFile), textField("host", out.Db.Host),
                   unsignedField("port", out.Db.Port), textField("name", out.Db.Name), tlsField(out.Db.Tls)},
                  unknown),
      metricsField(out.Metrics, unknown),
      noting(objectField("history", {unsignedField("keepDays", out.History.KeepDays)}, unknown), out.History.Given),
      objectField("alerts", {unsignedField("quietSeconds", out.Alerts.QuietSeconds)}, unknown),
  };
}

// Parents come before their members: "mqtt" itself is skipped as grouping, yet still prefixes
// "mqtt.host", while "mqtt.tls" is listed and then followed by "mqtt.tls.caFile".
void listKeys(const std::vector<Field>& fields, const std::string& prefix, std::vector<DecodedKey>& keys) {
  for (const auto& f : fields) {
    const std::string path = prefix.empty() ? std::string(f.key) : fmt::format("{}.{}", prefix, f.key);
    if (!f.grouping) keys.push_back({path, f.kind});
    listKeys(f.members, path, keys);
  }
}

}  // namespace

std::vector<DecodedKey> DecodedKeys() {
  // The table can only be built over a record; this one is never written, since listKeys reads
  // keys and kinds and calls no closure.
  Config unused;
  std::vector<DecodedKey> keys;
  listKeys(documentFields(unused, nullptr), "", keys);
  return keys;
}

// Syntax comes first, then the types and number ranges of single fields, then the rules and limits
// that the table can't express. After an error `out` may be partly filled.
MaybeError Decode(std::string_view json, Config& out) {
  // The parser's own messages quote the text around an error, and the file
  // holds passwords: a file that is not JSON is described by position only.
  Json document = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    // Scans the text again to find the position; when it finds nothing to report, a general
    // message is used.
    const std::string where = describeSyntaxError(json);
    return Error(fmt::format("config: {}", where.empty() ? "not a JSON document" : where));
  }
  UnknownSink unknown = &out.UnknownKeys;
  const std::vector<Field> fields = documentFields(out, unknown);
  if (auto err = decodeObject(document, "", fields, unknown)) return err;
  // A group name is one topic level of "$share/<group>/<filter>".
  if (out.Mqtt.ShareGroup.find_first_of("/+#") != std::string::npos) {
    // In MQTT a slash would split the name into two levels, and + and # are wildcards.
    return Error("config: mqtt.shareGroup must not contain /, + or #");
  }
  if (auto err = checkTls(out.Mqtt.Tls, "mqtt")) return err;
  if (auto err = checkTls(out.Db.Tls, "db")) return err;
  if (auto err = checkMetricsAddress(out.Metrics)) return err;
  // Only the upper limit needs a check: negative numbers were refused while decoding, and 0 stands
  // for "not set" and becomes 1 in ApplyDefaults.
  if (out.Workers > kMaxWorkers) {
    return Error(fmt::format("config: workers {} is out of range 1 to {}", out.Workers, kMaxWorkers));
  }
  if (out.IntakeLimit > kMaxIntakeLimit) {
    return Error(fmt::format("config: intakeLimit {} is out of range 1 to {}", out.IntakeLimit, kMaxIntakeLimit));
  }
  // The limit, 64 GiB, does not fit 32 bits, which is why the byte limits are 64-bit fields.
  if (out.IntakeBytes > kMaxHeldBytes) {
    return Error(fmt::format("config: intakeBytes {} is out of range 1 to {}", out.IntakeBytes, kMaxHeldBytes));
  }
  if (out.MaxPushes > kMaxMaxPushes) {
    return Error(fmt::format("config: maxPushes {} is out of range 1 to {}", out.MaxPushes, kMaxMaxPushes));
  }
  if (out.Mqtt.MaxQueuedBytes > kMaxHeldBytes) {
    return Error(
        fmt::format("config: mqtt.maxQueuedBytes {} is out of range 1 to {}", out.Mqtt.MaxQueuedBytes, kMaxHeldBytes));
  }
  if (out.Mqtt.MaxPayloadBytes > kMaxPayloadBytes) {
    return Error(fmt::format("config: mqtt.maxPayloadBytes {} is out of range 1 to {}", out.Mqtt.MaxPayloadBytes,
                             kMaxPayloadBytes));
  }
  // Here 0 is a real setting, history off, and no default replaces it; the same holds for
  // quietSeconds below.
  if (out.History.KeepDays > kMaxHistoryKeepDays) {
    return Error(
        fmt::format("config: history.keepDays {} is out of range 0 to {}", out.History.KeepDays, kMaxHistoryKeepDays));
  }
  if (out.Alerts.QuietSeconds > kMaxAlertQuietSeconds) {
    return Error(fmt::format("config: alerts.quietSeconds {} is out of range 0 to {}", out.Alerts.QuietSeconds,
                             kMaxAlertQuietSeconds));
  }
  return std::nullopt;
}

// Db.Host, Db.Port and Db.Name are left as they are: Describe shows them only when the file set
// them, and StartupWarnings falls back to kDbHost on its own.
void ApplyDefaults(Config& cfg) {
  if (cfg.Mqtt.Host.empty()) cfg.Mqtt.Host = kDefaultMqttHost;
  if (cfg.Mqtt.Port == 0) cfg.Mqtt.Port = kDefaultMqttPort;
  if (cfg.Mqtt.Username.empty()) cfg.Mqtt.Username = kDefaultMqttUsername;
  if (cfg.Db.Username.empty()) cfg.Db.Username = kDefaultDbUsername;
  if (cfg.Workers == 0) cfg.Workers = 1;
  if (cfg.IntakeLimit == 0) cfg.IntakeLimit = kDefaultIntakeLimit;
  if (cfg.IntakeBytes == 0) cfg.IntakeBytes = kDefaultIntakeBytes;
  if (cfg.Mqtt.MaxPayloadBytes == 0) cfg.Mqtt.MaxPayloadBytes = kDefaultMaxPayloadBytes;
  if (cfg.Mqtt.MaxQueuedBytes == 0) cfg.Mqtt.MaxQueuedBytes = kDefaultMaxQueuedBytes;
  // Depends on Enabled, so a file without a "metrics" object keeps both fields empty.
  if (cfg.Metrics.Enabled && cfg.Metrics.Address.empty()) cfg.Metrics.Address = kDefaultMetricsAddress;
  if (cfg.Metrics.Enabled && cfg.Metrics.Port == 0) cfg.Metrics.Port = kDefaultMetricsPort;
}

std::string Describe(const Config& cfg) {
  // Without the optional keys the line is what it always was: each shows
  // only when the file sets it.
  const std::string metrics =
      cfg.Metrics.Enabled ? fmt::format(" Metrics:{{Address:{} Port:{}}}", cfg.Metrics.Address, cfg.Metrics.Port) : "";
  // Each optional piece brings its own leading space, so an empty one leaves no gap: with only a
  // persistent session set, the section ends in "Password:****** PersistentSession:true}".
  std::string mqttExtra;
  if (!cfg.Mqtt.PasswordFile.empty()) mqttExtra += fmt::format(" PasswordFile:{}", cfg.Mqtt.PasswordFile);
  if (!cfg.Mqtt.ClientId.empty()) mqttExtra += fmt::format(" ClientId:{}", cfg.Mqtt.ClientId);
  if (!cfg.Mqtt.ShareGroup.empty()) mqttExtra += fmt::format(" ShareGroup:{}", cfg.Mqtt.ShareGroup);
  if (cfg.Mqtt.PersistentSession) mqttExtra += " PersistentSession:true";
  mqttExtra += describeTls(cfg.Mqtt.Tls);
  std::string dbExtra;
  if (!cfg.Db.PasswordFile.empty()) dbExtra += fmt::format(" PasswordFile:{}", cfg.Db.PasswordFile);
  if (!cfg.Db.Host.empty()) dbExtra += fmt::format(" Host:{}", cfg.Db.Host);
  if (cfg.Db.Port != 0) dbExtra += fmt::format(" Port:{}", cfg.Db.Port);
  if (!cfg.Db.Name.empty()) dbExtra += fmt::format(" Name:{}", cfg.Db.Name);
  dbExtra += describeTls(cfg.Db.Tls);
  const std::string mailExtra =
      cfg.Mail.PasswordFile.empty() ? "" : fmt::format(" PasswordFile:{}", cfg.Mail.PasswordFile);
  const std::string history =
      cfg.History.KeepDays > 0 ? fmt::format(" History:{{KeepDays:{}}}", cfg.History.KeepDays) : "";
  const std::string alerts =
      cfg.Alerts.QuietSeconds > 0 ? fmt::format(" Alerts:{{QuietSeconds:{}}}", cfg.Alerts.QuietSeconds) : "";
  // Doubled braces print as single ones; the bare pairs take the arguments in order, so a new
  // piece needs both a pair here and an argument at the same place below.
  return fmt::format(
      "&{{LogLevel:{} Mqtt:{{Host:{} Port:{} Username:{} Password:{}{}}} Mail:{{Username:{} Password:{}{}}} "
      "Db:{{Username:{} Password:{}{}}}{}{}{}}}",
      cfg.LogLevel, cfg.Mqtt.Host, cfg.Mqtt.Port, cfg.Mqtt.Username, mask(cfg.Mqtt.Password), mqttExtra,
      cfg.Mail.Username, mask(cfg.Mail.Password), mailExtra, cfg.Db.Username, mask(cfg.Db.Password), dbExtra, metrics,
      history, alerts);
}

Result<Config> Load(const std::string& path) {
  std::string text;
  {
    struct stat st {};
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      // errno is read before any other call can change it.
      const std::string reason = std::error_code(errno, std::generic_category()).message();
      return {{}, Error(fmt::format("open {}: {}", path, reason))};
    }
    // On Linux a directory opens for reading without an error and only the read fails, so it is
    // recognised by stat. If stat itself fails, reading goes on.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {{}, Error(fmt::format("read {}: is a directory", path))};
    }
    std::ostringstream contents;
    // An empty file leaves `text` empty, and Decode then refuses it as not being JSON.
    contents << file.rdbuf();
    text = std::move(contents).str();
  }
  Config decoded;
  // The partly filled record is dropped; the caller gets an empty one with the error.
  if (auto err = Decode(text, decoded)) return {{}, std::move(err)};
  return {std::move(decoded), std::nullopt};
}

Result<Config> Init(const std::string& path) {
  using logging::DefaultLogger;
  using logging::Level;

  auto loaded = Load(path);
  // A password failure goes into the same error slot as a load failure, so the block below logs
  // exactly one line for either.
  if (!loaded.error) loaded.error = ResolveSecrets(loaded.value, CredentialsDirectory());
  if (loaded.error) {
    DefaultLogger::write(Level::Error, loaded.error->text());
    return loaded;
  }
  // Defaults come before the warnings and the description, so that both speak of the values really
  // in use.
  ApplyDefaults(loaded.value);
  for (const auto& warning : StartupWarnings(loaded.value)) DefaultLogger::write(Level::Warning, warning);
  // The check spares building the description when debug output is off.
  if (DefaultLogger::enabled(Level::Debug)) DefaultLogger::write(Level::Debug, Describe(loaded.value));
  return loaded;
}

}  // namespace tarnvale::config
