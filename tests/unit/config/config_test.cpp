/*
 * Checks the path from JSON text to a Config and on to its printed form. Decode fills a Config or
 * returns an error, ApplyDefaults then replaces unset values, and Describe prints the result with
 * passwords masked. Accepted texts usually go through decodeWithDefaults; refused ones go to
 * Decode directly, because the error must come before defaults are filled in. Decode writes into
 * the caller's object, so loops build a fresh Config per case; otherwise values from one case
 * could remain in the next.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/builtin.h"

namespace tarnvale::config {
namespace {

// GoogleTest's fatal assertions compile only in functions returning void, so a failed decode is
// recorded here and the test carries on with whatever cfg holds.
Config decodeWithDefaults(const std::string& json) {
  Config cfg;
  const auto err = Decode(json, cfg);
  EXPECT_FALSE(err.has_value()) << err->text();
  ApplyDefaults(cfg);
  return cfg;
}

TEST(ConfigDecode, EmptyObjectGivesTheDefaults) {
  // The mqtt host and port and the mqtt and db usernames get defaults; the log level, mail account
  // and passwords stay 0 or empty.
  const Config cfg = decodeWithDefaults("{}");
  EXPECT_EQ(cfg.LogLevel, 0U);
  EXPECT_EQ(cfg.Mqtt.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Mqtt.Port, 1883);
  EXPECT_EQ(cfg.Mqtt.Username, "h_xdomxvva");
  EXPECT_EQ(cfg.Mqtt.Password, "");
  EXPECT_EQ(cfg.Mail.Username, "");
  EXPECT_EQ(cfg.Mail.Password, "");
  EXPECT_EQ(cfg.Db.Username, "tarnvale");
  EXPECT_EQ(cfg.Db.Password, "");
}

TEST(ConfigDecode, CompleteFile) {
  // The values differ from the defaults, so a field that was skipped would show. Spaces and line
  // breaks around and inside the document are ignored as JSON whitespace.
  const Config cfg = decodeWithDefaults(R"( {"logLevel":5,
    "mqtt":{"host":"broker.lan","port":8883,"username":"svc","password":"p1"},
    "mail":{"username":"alerts@x","password":"p2"},
    "db":{"username":"dbu","password":"p3"}} )");
  EXPECT_EQ(cfg.LogLevel, 5U);
  EXPECT_EQ(cfg.Mqtt.GetHost(), "broker.lan");
  EXPECT_EQ(cfg.Mqtt.GetPort(), 8883);
  EXPECT_EQ(cfg.Mqtt.Username, "svc");
  EXPECT_EQ(cfg.Mqtt.Password, "p1");
  EXPECT_EQ(cfg.Mail.GetUsername(), "alerts@x");
  EXPECT_EQ(cfg.Mail.GetPassword(), "p2");
  EXPECT_EQ(cfg.Db.Username, "dbu");
  EXPECT_EQ(cfg.Db.Password, "p3");
}

// Holds the values expected after defaults are applied, not straight out of Decode: a port of 0 in
// the text is listed as 1883.
struct AcceptedCase {
  std::string_view json;
  std::uint32_t logLevel;
  std::string_view host;
  std::uint16_t port;
};

TEST(ConfigDecode, AcceptedFiles) {
  // Port 0 and an empty host count as unset, but a host with spaces around it is kept as it
  // stands. For a repeated key the last value wins, while null leaves what was there: 2 then 6
  // gives 6, 2 then null stays 2.
  const AcceptedCase cases[] = {
      {R"({"mqtt":{"port":0}})", 0, "127.0.0.1", 1883},
      {R"({"mqtt":{"port":65535}})", 0, "127.0.0.1", 65535},
      {R"({"mqtt":{"host":""}})", 0, "127.0.0.1", 1883},
      {R"({"mqtt":{"host":"  h  "}})", 0, "  h  ", 1883},
      {R"({"LogLevel":3})", 3, "127.0.0.1", 1883},
      {R"({"LOGLEVEL":9,"MQTT":{"HOST":"a","Port":2}})", 9, "a", 2},
      {R"({"logLevel":4294967295})", 4294967295U, "127.0.0.1", 1883},
      {R"({"debug":true,"extra":{"deep":[1,2,{}]}})", 0, "127.0.0.1", 1883},
      {R"({"logLevel":null,"mqtt":null,"mail":null,"db":null})", 0, "127.0.0.1", 1883},
      {R"({"mqtt":{"host":null,"port":null}})", 0, "127.0.0.1", 1883},
      {R"({"logLevel":2,"logLevel":6})", 6, "127.0.0.1", 1883},
      {R"({"logLevel":2,"LogLevel":null})", 2, "127.0.0.1", 1883},
      {"null", 0, "127.0.0.1", 1883},
      {" \t\r\n{}\n\n", 0, "127.0.0.1", 1883},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Config cfg = decodeWithDefaults(std::string(c.json));
    EXPECT_EQ(cfg.LogLevel, c.logLevel);
    EXPECT_EQ(cfg.Mqtt.Host, c.host);
    EXPECT_EQ(cfg.Mqtt.Port, c.port);
  }
}

TEST(ConfigDecode, InvalidFiles) {
  // Integer fields take only a plain unsigned integer, so 1.0, 1e2 and -0 are refused although
  // their values are whole. 65536 and 4294967296 are one past the 16-bit and 32-bit limits; cut
  // down to size, each would wrap to 0, which for a port means unset.
  const std::string_view cases[] = {
      "",
      "   ",
      "not json",
      "{",
      "{} {}",
      "{}x",
      "[]",
      "\"text\"",
      "17",
      R"({"logLevel":-1})",
      R"({"logLevel":4.5})",
      R"({"logLevel":1.0})",
      R"({"logLevel":1e2})",
      R"({"logLevel":-0})",
      R"({"logLevel":4294967296})",
      R"({"logLevel":"4"})",
      R"({"logLevel":true})",
      R"({"mqtt":{"port":65536}})",
      R"({"mqtt":{"port":"1883"}})",
      R"({"mqtt":{"port":-1}})",
      R"({"mqtt":{"host":5}})",
      R"({"mqtt":[]})",
      R"({"mqtt":"x"})",
      R"({"mail":{"password":1}})",
      R"({"db":{"username":false}})",
  };
  for (const auto json : cases) {
    SCOPED_TRACE(json);
    Config cfg;
    const auto err = Decode(json, cfg);
    // Leaves the test before the next line could dereference an empty optional; the remaining
    // cases then do not run.
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(err->text().empty());
  }
}

TEST(ConfigDecode, SyntaxErrorsGivePositionAndKindNeverTheText) {
  // Every case hides the secret where the parser reports its error.
  struct Case {
    std::string json;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"db":{"password":"S3cr3t\q"}})",
       "config: line 1, column 27: syntax error while parsing value - invalid string: forbidden character after "
       "backslash"},
      {"{\"db\":\n {\"password\":\"S3cr3t\tx\"}}",
       "config: line 2, column 21: syntax error while parsing value - invalid string: control character U+0009 (HT) "
       "must be escaped to \\u0009 or \\t"},
      {R"({"db":{"password":"S3cr3t)",
       "config: line 1, column 26: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"db":{"password":S3cr3t}})",
       "config: line 1, column 19: syntax error while parsing value - invalid literal"},
      {R"({"S3cr3t" 1})",
       "config: line 1, column 11: syntax error while parsing object separator - unexpected number literal; expected "
       "':'"},
      {R"({"logLevel":1e99999, "x":"S3cr3t"})", "config: line 1, column 19: number overflow"},
      {"{} S3cr3t",
       "config: line 1, column 4: syntax error while parsing value - invalid literal; expected end of input"},
      {"",
       "config: line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
       "a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg;
    const auto err = Decode(c.json, cfg);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), c.error);
    // Four letters of the secret are enough to fail, so a message quoting a shortened piece of the
    // input is caught too.
    EXPECT_EQ(err->text().find("S3cr"), std::string::npos);
  }
}

TEST(ConfigDescribe, NamesEveryFieldAndMasksPasswords) {
  Config cfg = decodeWithDefaults(
      R"({"logLevel":5,"mqtt":{"password":"mq-secret"},"mail":{"username":"m@x","password":"mail-secret"},)"
      R"("db":{"password":"db-secret"}})");
  const std::string text = Describe(cfg);
  // A mask is six asterisks whatever the password's length: mq-secret has nine characters and
  // mail-secret eleven. The fixed width keeps the length out of the text as well.
  EXPECT_EQ(text,
            "&{LogLevel:5 Mqtt:{Host:127.0.0.1 Port:1883 Username:h_xdomxvva Password:******} "
            "Mail:{Username:m@x Password:******} Db:{Username:tarnvale Password:******}}");
  for (const char* secret : {"mq-secret", "mail-secret", "db-secret"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST(ConfigDecode, MetricsSectionTurnsTheEndpointOn) {
  struct Case {
    std::string_view json;
    bool enabled;
    std::string_view address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {R"({})", false, "", 0},
      {R"({"metrics":null})", false, "", 0},
      {R"({"metrics":{}})", true, "127.0.0.1", 9464},
      {R"({"metrics":{"address":"","port":0}})", true, "127.0.0.1", 9464},
      {R"({"metrics":{"address":"::1","port":9100}})", true, "::1", 9100},
      {R"({"Metrics":{"ADDRESS":"0.0.0.0","Port":65535,"path":"/x"}})", true, "0.0.0.0", 65535},
      {R"({"metrics":{"address":null,"port":null}})", true, "127.0.0.1", 9464},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Config cfg = decodeWithDefaults(std::string(c.json));
    EXPECT_EQ(cfg.Metrics.Enabled, c.enabled);
    EXPECT_EQ(cfg.Metrics.Address, c.address);
    EXPECT_EQ(cfg.Metrics.Port, c.port);
  }
  // These must fail in Decode itself, since no defaults are applied. An address has to be a bare
  // IP: a host name, a port suffix, a leading space or brackets around ::1 are refused.
  for (const std::string_view json :
       {R"({"metrics":true})", R"({"metrics":[]})", R"({"metrics":{"port":65536}})", R"({"metrics":{"port":"9464"}})",
        R"({"metrics":{"port":-1}})", R"({"metrics":{"address":1}})", R"({"metrics":{"address":"localhost"}})",
        R"({"metrics":{"address":"127.0.0.1:9464"}})", R"({"metrics":{"address":" 127.0.0.1"}})",
        R"({"metrics":{"address":"[::1]"}})"}) {
    SCOPED_TRACE(json);
    Config cfg;
    EXPECT_TRUE(Decode(json, cfg).has_value());
  }
}

TEST(ConfigDescribe, MetricsAppearOnlyWhenOn) {
  const Config on = decodeWithDefaults(R"({"metrics":{"port":9100}})");
  EXPECT_EQ(Describe(on),
            "&{LogLevel:0 Mqtt:{Host:127.0.0.1 Port:1883 Username:h_xdomxvva Password:} "
            "Mail:{Username: Password:} Db:{Username:tarnvale Password:} Metrics:{Address:127.0.0.1 Port:9100}}");
  const Config off = decodeWithDefaults("{}");
  EXPECT_EQ(Describe(off).find("Metrics"), std::string::npos);
}

TEST(ConfigDecode, ScaleOutKeys) {
  struct Case {
    std::string_view json;
    std::string_view clientId, shareGroup;
    bool persistent;
    std::string_view dbHost;
    std::uint16_t dbPort;
    std::string_view dbName;
  };
  // ApplyDefaults leaves these keys alone: absent or null, they stay empty, 0 or false. That
  // differs from mqtt.port, where 0 turns into 1883.
  const Case cases[] = {
      {R"({})", "", "", false, "", 0, ""},
      {R"({"mqtt":{"clientId":"tv-1","shareGroup":"fleet","persistentSession":true}})", "tv-1", "fleet", true, "", 0,
       ""},
      {R"({"MQTT":{"ClientID":"x","SHAREGROUP":"g","PersistentSession":false}})", "x", "g", false, "", 0, ""},
      {R"({"mqtt":{"persistentSession":null}})", "", "", false, "", 0, ""},
      {R"({"db":{"host":"db.internal","port":3307,"name":"fleet"}})", "", "", false, "db.internal", 3307, "fleet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Config cfg = decodeWithDefaults(std::string(c.json));
    EXPECT_EQ(cfg.Mqtt.ClientId, c.clientId);
    EXPECT_EQ(cfg.Mqtt.ShareGroup, c.shareGroup);
    EXPECT_EQ(cfg.Mqtt.PersistentSession, c.persistent);
    EXPECT_EQ(cfg.Db.Host, c.dbHost);
    EXPECT_EQ(cfg.Db.Port, c.dbPort);
    EXPECT_EQ(cfg.Db.Name, c.dbName);
  }
  // In MQTT a share name is one level of a topic filter, where / separates levels and + and # are
  // wildcards, so names holding them are refused. persistentSession takes a JSON boolean only,
  // neither 1 nor the string "true".
  for (const std::string_view json :
       {R"({"mqtt":{"persistentSession":1}})", R"({"mqtt":{"persistentSession":"true"}})", R"({"mqtt":{"clientId":7}})",
        R"({"mqtt":{"shareGroup":"a/b"}})", R"({"mqtt":{"shareGroup":"+"}})", R"({"mqtt":{"shareGroup":"#"}})",
        R"({"db":{"port":65536}})", R"({"db":{"host":[]}})", R"({"db":{"name":1}})"}) {
    SCOPED_TRACE(json);
    Config cfg;
    EXPECT_TRUE(Decode(json, cfg).has_value());
  }
}

TEST(ConfigDescribe, ScaleOutKeysAppearOnlyWhenSet) {
  const Config set =
      decodeWithDefaults(R"({"mqtt":{"clientId":"tv-1","shareGroup":"fleet","persistentSession":true},)"
                         R"("db":{"host":"db.internal","port":3307,"name":"fleet","password":"db-secret"}})");
  // Extra keys follow Password within their own section, and the set database password is masked
  // while the unset ones stay blank.
  EXPECT_EQ(Describe(set),
            "&{LogLevel:0 Mqtt:{Host:127.0.0.1 Port:1883 Username:h_xdomxvva Password: ClientId:tv-1 "
            "ShareGroup:fleet PersistentSession:true} Mail:{Username: Password:} Db:{Username:tarnvale "
            "Password:****** Host:db.internal Port:3307 Name:fleet}}");
  // An explicit false prints like an absent key.
  EXPECT_EQ(Describe(decodeWithDefaults(R"({"mqtt":{"persistentSession":false}})")),
            "&{LogLevel:0 Mqtt:{Host:127.0.0.1 Port:1883 Username:h_xdomxvva Password:} Mail:{Username: Password:} "
            "Db:{Username:tarnvale Password:}}");
}

TEST(ConfigDecode, HistoryKeepDays) {
  struct Case {
    std::string_view json;
    std::uint32_t keepDays;
    bool given;  // the file has a "history" object
  };
  // Given separates an empty history object from none at all, since KeepDays is 0 for both. A null
  // object counts as absent, but a null keepDays inside an object leaves Given true.
  const Case cases[] = {
      {R"({})", 0, false},
      {R"({"history":null})", 0, false},
      {R"({"history":{}})", 0, true},
      {R"({"history":{"keepDays":null}})", 0, true},
      {R"({"history":{"keepDays":0}})", 0, true},
      {R"({"history":{"keepDays":30}})", 30, true},
      {R"({"HISTORY":{"KeepDays":7}})", 7, true},
      {R"({"history":{"keepDays":3650,"other":true}})", 3650, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto cfg = decodeWithDefaults(std::string(c.json));
    EXPECT_EQ(cfg.History.KeepDays, c.keepDays);
    EXPECT_EQ(cfg.History.Given, c.given);
  }
  // 3651 is one past the largest accepted value, 3650. 4294967296 would wrap to 0 in 32 bits and
  // look like an unset limit.
  for (const std::string_view json :
       {R"({"history":{"keepDays":3651}})", R"({"history":{"keepDays":-1}})", R"({"history":{"keepDays":1.5}})",
        R"({"history":{"keepDays":"30"}})", R"({"history":{"keepDays":4294967296}})", R"({"history":30})",
        R"({"history":[]})"}) {
    SCOPED_TRACE(json);
    Config cfg;
    EXPECT_TRUE(Decode(json, cfg).has_value());
  }
}

// How many policy file pushes run at once at most: 0 or absent leaves the
// built-in bound to the service; beyond a million is refused.
TEST(ConfigDecode, MaxPushes) {
  EXPECT_EQ(decodeWithDefaults(R"({})").MaxPushes, 0u);
  EXPECT_EQ(decodeWithDefaults(R"({"maxPushes":5})").MaxPushes, 5u);
  Config cfg;
  // Plain Decode, since decodeWithDefaults would record the expected error as a failure.
  const auto err = Decode(R"({"maxPushes":1000001})", cfg);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "config: maxPushes 1000001 is out of range 1 to 1000000");
}

// What the lanes and the outgoing queue hold at most, in bytes.
TEST(ConfigDecode, ByteBounds) {
  struct Case {
    std::string_view json;
    std::uint64_t intakeBytes;
    std::uint64_t maxQueuedBytes;
  };
  constexpr std::uint64_t kDefault = 64U << 20;
  // Absent, null and 0 give the default, while 1 is the smallest value kept. The top value
  // 68719476736 is 2^36, which needs 64-bit fields: in 32 bits it would wrap to 0 and turn into
  // the default.
  const Case cases[] = {
      {R"({})", kDefault, kDefault},
      {R"({"intakeBytes":null,"mqtt":{"maxQueuedBytes":null}})", kDefault, kDefault},
      {R"({"intakeBytes":0,"mqtt":{"maxQueuedBytes":0}})", kDefault, kDefault},
      {R"({"intakeBytes":1,"mqtt":{"maxQueuedBytes":1}})", 1, 1},
      {R"({"IntakeBytes":16777216,"MQTT":{"MaxQueuedBytes":33554432}})", 16777216, 33554432},
      {R"({"intakeBytes":68719476736,"mqtt":{"maxQueuedBytes":68719476736}})", 68719476736ULL, 68719476736ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Config cfg = decodeWithDefaults(std::string(c.json));
    EXPECT_EQ(cfg.IntakeBytes, c.intakeBytes);
    EXPECT_EQ(cfg.Mqtt.MaxQueuedBytes, c.maxQueuedBytes);
  }
  struct Refused {
    std::string_view json;
    std::string_view error;
  };
  // Two checks with separate messages: a number must first fit an unsigned 64-bit integer, which
  // -1 and 1.5 do not, and then lie in the allowed range, which 68719476737 misses by one. The
  // range text begins at 1 because 0 stands for unset.
  const Refused refused[] = {
      {R"({"intakeBytes":68719476737})", "config: intakeBytes 68719476737 is out of range 1 to 68719476736"},
      {R"({"mqtt":{"maxQueuedBytes":68719476737}})",
       "config: mqtt.maxQueuedBytes 68719476737 is out of range 1 to 68719476736"},
      {R"({"intakeBytes":-1})", "config: number -1 does not fit intakeBytes (0 to 18446744073709551615)"},
      {R"({"intakeBytes":"64M"})", "config: cannot use string as a number for intakeBytes"},
      {R"({"mqtt":{"maxQueuedBytes":1.5}})",
       "config: number 1.5 does not fit mqtt.maxQueuedBytes (0 to 18446744073709551615)"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.json);
    Config cfg;
    const auto err = Decode(r.json, cfg);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), r.error);
  }
}

TEST(ConfigDescribe, HistoryAppearsOnlyWhenOn) {
  EXPECT_EQ(Describe(decodeWithDefaults(R"({"history":{"keepDays":90}})")),
            "&{LogLevel:0 Mqtt:{Host:127.0.0.1 Port:1883 Username:h_xdomxvva Password:} Mail:{Username: Password:} "
            "Db:{Username:tarnvale Password:} History:{KeepDays:90}}");
  // The object is present here, yet keepDays 0 keeps it out of the text: printing goes by the
  // value, not by Given.
  EXPECT_EQ(Describe(decodeWithDefaults(R"({"history":{"keepDays":0}})")).find("History"), std::string::npos);
}

TEST(ConfigDecode, AlertsQuietSeconds) {
  struct Case {
    std::string_view json;
    std::uint32_t quietSeconds;
  };
  const Case cases[] = {
      {R"({})", 0},
      {R"({"alerts":null})", 0},
      {R"({"alerts":{}})", 0},
      {R"({"alerts":{"quietSeconds":null}})", 0},
      {R"({"alerts":{"quietSeconds":0}})", 0},
      {R"({"alerts":{"quietSeconds":300}})", 300},
      {R"({"ALERTS":{"QuietSeconds":4}})", 4},
      {R"({"alerts":{"quietSeconds":86400,"other":true}})", 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decodeWithDefaults(std::string(c.json)).Alerts.QuietSeconds, c.quietSeconds);
  }
  // 86401 is one past the limit of 86400, one day in seconds. A bare 30 is not taken as shorthand
  // for quietSeconds.
  for (const std::string_view json :
       {R"({"alerts":{"quietSeconds":86401}})", R"({"alerts":{"quietSeconds":-1}})",
        R"({"alerts":{"quietSeconds":1.5}})", R"({"alerts":{"quietSeconds":"30"}})",
        R"({"alerts":{"quietSeconds":4294967296}})", R"({"alerts":30})", R"({"alerts":[]})"}) {
    SCOPED_TRACE(json);
    Config cfg;
    EXPECT_TRUE(Decode(json, cfg).has_value());
  }
}

TEST(ConfigDescribe, AlertsAppearOnlyWhenOn) {
  EXPECT_EQ(Describe(decodeWithDefaults(R"({"alerts":{"quietSeconds":300}})")),
            "&{LogLevel:0 Mqtt:{Host:127.0.0.1 Port:1883 Username:h_xdomxvva Password:} Mail:{Username: Password:} "
            "Db:{Username:tarnvale Password:} Alerts:{QuietSeconds:300}}");
  EXPECT_EQ(Describe(decodeWithDefaults(R"({"alerts":{"quietSeconds":0}})")).find("Alerts"), std::string::npos);
}

TEST(BuiltIn, AlertRecipientsAreThreeInOrder) {
  ASSERT_EQ(alertRecipients().size(), 3U);
  EXPECT_FALSE(smtpHost().empty());
}

}  // namespace
}  // namespace tarnvale::config

namespace tarnvale::config {
namespace {

TEST(ConfigDecode, TlsObjectTurnsTlsOn) {
  struct Case {
    const char* json;
    bool mqttTls;
    bool dbTls;
    const char* caFile;
  };
  // Decode alone sets Enabled, so no defaults are applied here. caFile is the mqtt value: in the
  // last case the path belongs to db and the mqtt one must stay empty.
  const Case cases[] = {
      {R"({})", false, false, ""},
      {R"({"mqtt":{"tls":null}})", false, false, ""},
      {R"({"mqtt":{"tls":{}}})", true, false, ""},
      {R"({"mqtt":{"TLS":{"caFile":"/ca.pem"}}})", true, false, "/ca.pem"},
      {R"({"db":{"tls":{"caFile":"/ca.pem","certFile":"/c","keyFile":"/k"}}})", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg;
    const auto err = Decode(c.json, cfg);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(cfg.Mqtt.Tls.Enabled, c.mqttTls);
    EXPECT_EQ(cfg.Db.Tls.Enabled, c.dbTls);
    EXPECT_EQ(cfg.Mqtt.Tls.CaFile, c.caFile);
  }
}

TEST(ConfigDecode, BadTlsObjectsAreRefused) {
  // A certificate and its key come as a pair: the previous test accepts both together, but either
  // alone is an error.
  for (const char* json : {R"({"mqtt":{"tls":true}})", R"({"db":{"tls":{"caFile":1}}})",
                           R"({"db":{"tls":{"certFile":"/c"}}})", R"({"mqtt":{"tls":{"keyFile":"/k"}}})"}) {
    SCOPED_TRACE(json);
    Config cfg;
    EXPECT_TRUE(Decode(json, cfg));
  }
}

TEST(ConfigDecode, UnknownKeysAreNamedWithTheirPaths) {
  struct Case {
    const char* json;
    std::vector<std::string> unknown;
  };
  // Paths are joined with dots and listed in the order of the text. Below an unknown key nothing
  // more is reported: tsl gives mqtt.tsl but not its caFile, and extra hides deep. The keys are
  // collected without failing the decode, and a null value, as in pasword, is still listed.
  const Case cases[] = {
      {R"({"logLevel":4,"mqtt":{"host":"h"},"metrics":{}})", {}},
      {R"({"LOGLEVEL":4,"Mqtt":{"HOST":"h","Tls":{"CAFILE":"/ca"}}})", {}},
      {R"({"mqtt":{"tsl":{"caFile":"/ca"}}})", {"mqtt.tsl"}},
      {R"({"debug":true,"extra":{"deep":[1,2,{}]},"logLevel":1})", {"debug", "extra"}},
      {R"({"mqtt":{"hots":"h","prot":1},"db":{"pasword":null},"mail":{"user":"u"}})",
       {"mqtt.hots", "mqtt.prot", "db.pasword", "mail.user"}},
      {R"({"metrics":{"path":"/x"},"history":{"days":3},"alerts":{"quiet":1}})",
       {"metrics.path", "history.days", "alerts.quiet"}},
      // A key that would break a log line is quoted.
      {"{\"a\\nb\":1,\"\":2}", {R"("a\nb")", R"("")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg;
    const auto err = Decode(c.json, cfg);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(cfg.UnknownKeys, c.unknown);
  }
}

TEST(ConfigDecode, AnUnknownKeyInsideTlsIsAnError) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Stricter than elsewhere: if it were passed over, verify false would seem accepted while
  // changing nothing. The path uses the decoder's own spelling, so TLS in the text is reported as
  // db.tls.cert, and a null value does not excuse the key.
  const Case cases[] = {
      {R"({"mqtt":{"tls":{"ca":"/ca.pem"}}})", "config: unknown key mqtt.tls.ca"},
      {R"({"db":{"tls":{"caFile":"/ca.pem","verify":false}}})", "config: unknown key db.tls.verify"},
      {R"({"db":{"TLS":{"cert":null}}})", "config: unknown key db.tls.cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg;
    const auto err = Decode(c.json, cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.error);
  }
}

TEST(ConfigDecode, MetricsAddressMustBeAnIpLiteral) {
  Config cfg;
  const auto err = Decode(R"({"metrics":{"address":"localhost"}})", cfg);
  ASSERT_TRUE(err);
  // The message names the key but not the refused value.
  EXPECT_EQ(err->text(), "config: metrics.address is not an IPv4 or IPv6 address");
}

}  // namespace
}  // namespace tarnvale::config
