// Which changed keys a reload names as needing a restart, and the unknown
// keys of the file it read again.
#include "app/reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace tarnvale::app {
namespace {

TEST(KeysNeedingRestart, NamesEachChangedKeyButTheRunTimeOnes) {
  struct Case {
    std::string_view name;
    std::function<void(config::Config&)> change;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"nothing", [](config::Config&) {}, {}},
      {"logLevel only", [](config::Config& c) { c.LogLevel = 6; }, {}},
      {"alert windows only", [](config::Config& c) { c.Alerts.QuietSeconds = 300; }, {}},
      {"workers", [](config::Config& c) { c.Workers = 4; }, {"workers"}},
      {"broker password", [](config::Config& c) { c.Mqtt.Password = "other"; }, {"mqtt.password"}},
      {"database address",
       [](config::Config& c) {
         c.Db.Host = "db.example.com";
         c.Db.Port = 3307;
       },
       {"db.host", "db.port"}},
      {"metrics on",
       [](config::Config& c) {
         c.Metrics.Enabled = true;
         c.Metrics.Port = 9464;
       },
       {"metrics", "metrics.port"}},
      {"scale-out",
       [](config::Config& c) {
         c.Mqtt.ClientId = "a";
         c.Mqtt.ShareGroup = "g";
         c.Mqtt.PersistentSession = true;
       },
       {"mqtt.clientId", "mqtt.shareGroup", "mqtt.persistentSession"}},
  };
  config::Config running;
  running.LogLevel = 4;
  running.Mqtt.Password = "secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config next = running;
    c.change(next);
    EXPECT_EQ(keysNeedingRestart(running, next), c.keys);
  }
}

// The keys a reload applies at once; every other key the file may hold
// needs a restart.
bool appliedAtOnce(const std::string& path) { return path == "logLevel" || path == "alerts.quietSeconds"; }

// A document that gives `key` a value other than its default.
nlohmann::json documentChanging(const config::DecodedKey& key) {
  nlohmann::json value;
  switch (key.kind) {
    case config::DecodedKey::Kind::Text: value = "10.0.0.7"; break;  // text that is also an address
    case config::DecodedKey::Kind::Boolean: value = true; break;
    case config::DecodedKey::Kind::Number: value = 7; break;
    case config::DecodedKey::Kind::Object: value = nlohmann::json::object(); break;
  }
  nlohmann::json document = nlohmann::json::object();
  document[nlohmann::json::json_pointer("/" + std::regex_replace(key.path, std::regex("\\."), "/"))] = value;
  // A client certificate comes with its key.
  for (const auto& [one, other] : {std::pair{"/certFile", "/keyFile"}, std::pair{"/keyFile", "/certFile"}}) {
    const std::string pointer = "/" + std::regex_replace(key.path, std::regex("\\."), "/");
    if (pointer.ends_with(one)) {
      document[nlohmann::json::json_pointer(pointer.substr(0, pointer.size() - std::strlen(one)) + other)] = "x";
    }
  }
  return document;
}

// A key added to the file is either applied by a reload or named in its
// warning: none is ignored in silence.
TEST(KeysNeedingRestart, EveryDecodedKeyIsAppliedOrWarnedAbout) {
  const auto keys = config::DecodedKeys();
  ASSERT_GT(keys.size(), 20U);
  for (const auto& key : keys) {
    SCOPED_TRACE(key.path);
    const auto document = documentChanging(key);
    config::Config running;
    config::Config next;
    const auto err = config::Decode(document.dump(), next);
    ASSERT_FALSE(err) << document.dump() << ": " << err->text();
    const auto named = keysNeedingRestart(running, next);
    if (appliedAtOnce(key.path)) {
      EXPECT_TRUE(named.empty()) << document.dump();
    } else {
      EXPECT_FALSE(named.empty()) << document.dump() << " is neither applied nor warned about";
    }
  }
}

// A key misspelt since start-up is named by the reload as start-up names it;
// a file that does not decode names nothing but its error.
TEST(Reload, NamesTheUnknownKeysOfTheFileReadAgain) {
  struct Case {
    std::string json;
    std::string warning;  // "": no unknown-keys line
  };
  const Case cases[] = {
      {R"({"logLevel":4})", ""},
      {R"({"logLevel":4,"mqtt":{"tsl":{}}})", "reload: config: unknown keys ignored: mqtt.tsl"},
      {R"({"logLevel":4,"histroy":{"keepDays":3},"alerts":{"quietSecond":60}})",
       "reload: config: unknown keys ignored: histroy, alerts.quietSecond"},
      {R"({"logLevel":4,"mqtt":{"tsl":{}},"workers":"2"})", ""},
  };
  const std::string path = ::testing::TempDir() + "reload_" + std::to_string(::getpid()) + ".json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::ofstream(path) << c.json;
    testing::LogCapture log(4);
    config::Config running;
    running.LogLevel = 4;
    reload(path, running);
    const auto named = log.linesWith("unknown keys");
    if (c.warning.empty()) {
      EXPECT_TRUE(named.empty()) << log.text();
    } else {
      ASSERT_EQ(named.size(), 1U) << log.text();
      EXPECT_NE(named.front().find("warning reload.cpp:"), std::string::npos) << named.front();
      EXPECT_TRUE(named.front().ends_with(c.warning)) << named.front();
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tarnvale::app
