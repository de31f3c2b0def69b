/*
 * Reads the stack's accounts from environment variables, builds the service configuration from
 * them, and checks that program output does not leak them.
 */
#include "support/test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tarnvale::testing {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(fmt::format("{} is not set: run inside scripts/stack run", name));
  return value;
}

void writeServiceConfig(const std::string& json) {
  std::ofstream out("/etc/tarnvale.json", std::ios::trunc);
  out << json;
  if (!out) throw std::runtime_error("cannot write /etc/tarnvale.json");
}

// Doubled braces are fmt's escape for literal ones. Values go in without JSON escaping, so they
// must hold no quotes or backslashes.
std::string stackConfig(int logLevel) {
  return fmt::format(R"({{"logLevel":{},"mqtt":{{"host":"127.0.0.1","port":1883,"username":"{}","password":"{}"}},)"
                     R"("mail":{{"username":"{}","password":"{}"}},"db":{{"username":"{}","password":"{}"}}}})",
                     logLevel, env("TARNVALE_TEST_MQTT_USER"), env("TARNVALE_TEST_MQTT_PASS"),
                     env("TARNVALE_TEST_MAIL_USER"), env("TARNVALE_TEST_MAIL_PASS"), env("TARNVALE_TEST_DB_USER"),
                     env("TARNVALE_TEST_DB_PASS"));
}

// Failures name the variable, not its value. An empty password would fail too, since find()
// locates an empty string at position 0.
void expectNoStackPassword(const std::string& output) {
  for (const char* name : {"TARNVALE_TEST_MQTT_PASS", "TARNVALE_TEST_MAIL_PASS", "TARNVALE_TEST_DB_PASS"}) {
    EXPECT_EQ(output.find(env(name)), std::string::npos) << name;
  }
}

}  // namespace tarnvale::testing
