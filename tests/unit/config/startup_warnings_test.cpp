/*
 * Checks the lines logged about a risky or mistyped config, and the host test that tells this
 * machine from others. Each case runs JSON through Decode, ApplyDefaults and StartupWarnings in
 * that order, then compares the full list of warnings. A password draws a warning when its host is
 * not loopback and no TLS object is set.
 */
#include "config/startup_warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace tarnvale::config {
namespace {

TEST(StartupWarnings, NameUnknownKeysAndClearTextPasswords) {
  struct Case {
    const char* json;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      // The defaults: everything on this machine.
      {R"({"mqtt":{"password":"m"},"db":{"password":"d"},"mail":{"password":"x"}})", {}},
      {R"({"mqtt":{"host":"localhost","password":"m"},"db":{"host":"127.8.0.1","password":"d"}})", {}},
      {R"({"mqtt":{"host":"::1","password":"m"},"db":{"host":"/run/mysqld/mysqld.sock","password":"d"}})", {}},
      // Off the machine: TLS, or no password, keeps it quiet.
      {R"({"mqtt":{"host":"broker.lan","password":"m","tls":{}},"db":{"host":"10.0.0.5","password":"d","tls":{}}})",
       {}},
      {R"({"mqtt":{"host":"broker.lan"},"db":{"host":"10.0.0.5"}})", {}},
      {R"({"mqtt":{"host":"broker.lan","password":"m"}})",
       {R"(config: mqtt.password goes to broker.lan without TLS; add a "tls" object to mqtt)"}},
      {R"({"db":{"host":"::ffff:10.0.0.5","password":"d","tls":null}})",
       {R"(config: db.password goes to ::ffff:10.0.0.5 without TLS; add a "tls" object to db)"}},
      {R"({"mqtt":{"tsl":{},"host":"128.0.0.1","password":"m"},"Extra":1})",
       {"config: unknown keys ignored: mqtt.tsl, Extra",
        R"(config: mqtt.password goes to 128.0.0.1 without TLS; add a "tls" object to mqtt)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Config cfg;
    const auto err = Decode(c.json, cfg);
    ASSERT_FALSE(err) << err->text();
    // Cases that give no host rely on the defaults filled in here, so this must come before
    // StartupWarnings.
    ApplyDefaults(cfg);
    const auto warnings = StartupWarnings(cfg);
    // Comparing whole vectors also fixes number and order: unknown keys share one line, which
    // comes ahead of the password warnings.
    EXPECT_EQ(warnings, c.warnings);
    for (const auto& line : warnings) {
      // The quotes matter: a bare m would match the "mqtt" that belongs in the message.
      EXPECT_EQ(line.find("\"m\""), std::string::npos);
      EXPECT_EQ(line.find("\"d\""), std::string::npos);
    }
  }
}

TEST(StartupWarnings, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // All of 127.x.x.x counts, also when written as an IPv4-mapped IPv6 address, and so do an empty
  // host and a socket path. Names must match in full, so 127.0.0.1.example.com is remote despite
  // how it begins.
  const Case cases[] = {
      {"", true},
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"/tmp/db.sock", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"localhost.example.com", false},
      {"127.0.0.1.example.com", false},
      {"broker", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace tarnvale::config
