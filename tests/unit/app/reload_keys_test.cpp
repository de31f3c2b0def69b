// Which changed keys a reload names as needing a restart.
#include "app/reload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tarnvale::app
