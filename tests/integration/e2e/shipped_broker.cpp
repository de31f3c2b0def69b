/*
 * Runs mosquitto with the configuration and ACL from the deploy directory, changing only what a
 * sandbox needs: port, paths, accounts and the share guard plugin. The constructor builds a
 * password file, an ACL and a configuration in a directory of its own, starts the broker and
 * returns once a device can log in. After that, client() gives the options to connect as an
 * account, and startService() runs service instances against this broker.
 */
#include "shipped_broker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Replaces the one occurrence of `from`; a shipped file that lost it would
// otherwise be tested with settings it no longer has.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  // Searching again from at + 1 finds a second occurrence, which is refused just like a missing
  // one.
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::runtime_error("the shipped file does not hold exactly one \"" + from + "\"");
  }
  text.replace(at, from.size(), to);
}

// The shipped ACL with its service block repeated for each service account.
std::string aclFor(const std::vector<BrokerAccount>& services) {
  // The block runs from its "user" line to the next empty line. The leading newline in `head` ties
  // the match to the start of a line, and begin + 1 leaves that newline out of the block. For
  // services a and b the result is "user a" with its rules, an empty line, then "user b" with the
  // same rules.
  std::string acl = readFile(env("TARNVALE_REPO") + "/deploy/mosquitto-acl");
  const std::string head = "\nuser h_xdomxvva\n";
  const auto begin = acl.find(head);
  const auto end = acl.find("\n\n", begin + 1);
  if (begin == std::string::npos || end == std::string::npos) throw std::runtime_error("no service block in the ACL");
  const std::string block = acl.substr(begin + 1, end - begin - 1);
  std::string blocks;
  for (const auto& s : services) {
    std::string copy = block;
    replaceOnce(copy, "user h_xdomxvva\n", "user " + s.user + "\n");
    blocks += (blocks.empty() ? "" : "\n\n") + copy;
  }
  acl.replace(begin + 1, block.size(), blocks);
  return acl;
}

// The plugin the build made: named by the test's environment, or found
// from this program's place in the build tree, as the service is.
std::string shareGuardPlugin() {
  if (const char* path = std::getenv("TARNVALE_SHARE_GUARD")) return path;
  const std::string service = serviceBinary();
  // Cuts the program's name off its path: /b/service leads to
  // /b/src/share_guard/tarnvale_share_guard.so.
  return service.substr(0, service.rfind('/')) + "/src/share_guard/tarnvale_share_guard.so";
}

}  // namespace

ShippedBroker::ShippedBroker(const std::vector<BrokerAccount>& services, const std::vector<BrokerAccount>& devices,
                             ShareGuard guard) {
  dir_ = env("TARNVALE_SANDBOX_DIR") + "/shipped-broker";
  // Wiped on each start, so nothing carries over from an earlier broker. Two of these brokers
  // cannot run side by side, as they share this directory and the port.
  if (std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str()) != 0) throw std::runtime_error("no " + dir_);
  const std::string passwd = dir_ + "/passwd";
  // mosquitto_passwd is called without its option to create a file, so an empty one must exist
  // first.
  writeFile(passwd, "");
  ::chmod(passwd.c_str(), 0600);
  std::vector<BrokerAccount> all = services;
  all.insert(all.end(), devices.begin(), devices.end());
  for (const auto& a : all) {
    Process add({"/usr/bin/mosquitto_passwd", "-b", passwd, a.user, a.password});
    // Waits for each run before the next, because all of them rewrite the same file.
    if (add.waitExit(10s) != 0) throw std::runtime_error("mosquitto_passwd: " + add.stderrText());
  }
  // Devices get a login above but no block of their own here; the shipped rules are all that
  // applies to them.
  writeFile(dir_ + "/acl", aclFor(services));

  std::string conf = readFile(env("TARNVALE_REPO") + "/deploy/mosquitto-tarnvale.conf");
  // The newlines at both ends make the pattern match a whole line, so a commented-out line or a
  // longer port number does not count.
  replaceOnce(conf, "\nlistener 1883\n", fmt::format("\nlistener {} 127.0.0.1\n", kPort));
  replaceOnce(conf, "\npassword_file /etc/mosquitto/passwd\n", "\npassword_file " + passwd + "\n");
  replaceOnce(conf, "\nacl_file /etc/mosquitto/tarnvale-acl\n", "\nacl_file " + dir_ + "/acl\n");
  // A lone newline removes the line when the guard is left out. Every replacement keeps a newline
  // at both ends, so that a setting on the next line can still be matched. For services a and b
  // the accounts line reads "plugin_opt_share_accounts a b".
  std::string plugin = "\n", accounts = "\n";
  if (guard == ShareGuard::Loaded) {
    plugin = "\nplugin " + shareGuardPlugin() + "\n";
    accounts = "\nplugin_opt_share_accounts";
    for (const auto& s : services) accounts += " " + s.user;
    accounts += "\n";
  }
  replaceOnce(conf, "\nplugin /usr/lib/tarnvale/tarnvale_share_guard.so\n", plugin);
  replaceOnce(conf, "\nplugin_opt_share_accounts h_xdomxvva\n", accounts);
  // Started as root, mosquitto would otherwise switch to an unprivileged user, who could not read
  // the password file with its mode 0600. Without persistence, no session or message is kept on
  // disk.
  writeFile(dir_ + "/mosquitto.conf", conf + "persistence false\nuser root\n");
  process_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"});

  // Up once it takes a device's login.
  for (int i = 0; i < 100; ++i) {
    // The probe throws for as long as it cannot connect, and is tried 100 times with 100 ms
    // between tries. `devices` must not be empty: at(0) would throw an out_of_range, which this
    // catch does not take.
    try {
      MqttTestClient probe(client(devices.at(0)));
      return;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  throw std::runtime_error("the broker did not come up: " + log());
}

MqttTestClient::Options ShippedBroker::client(const BrokerAccount& account, const std::string& clientId) {
  MqttTestClient::Options o;
  // The client id defaults to the user name. Two connections on one account at the same time need
  // ids of their own, since a broker drops the older client when its id is used again.
  o.clientId = clientId.empty() ? account.user : clientId;
  o.username = account.user;
  o.password = account.password;
  o.port = kPort;
  return o;
}

std::unique_ptr<Process> ShippedBroker::startService(const BrokerAccount& account, const nlohmann::json& mqtt) {
  auto cfg = nlohmann::json::parse(stackConfig(4));
  cfg["mqtt"]["port"] = kPort;
  cfg["mqtt"]["username"] = account.user;
  cfg["mqtt"]["password"] = account.password;
  // Merged last, so the caller's keys win over the port and account set above: {"shareGroup": "g"}
  // adds a key, {"port": 1} would replace one.
  cfg["mqtt"].update(mqtt);
  ProcessOptions options;
  // Numbered, so that instances running at the same time each keep their own file.
  options.configFile = fmt::format("{}/service-{}.json", dir_, ++services_);
  writeFile(options.configFile, cfg.dump());
  // The mount point of each instance's own file.
  writeServiceConfig("{}");
  auto service = std::make_unique<Process>(std::vector<std::string>{serviceBinary()}, options);
  // The caller gets a connected service and owns it; on a timeout the process is destroyed as the
  // exception leaves.
  if (!service->waitForStderr(" Connected\n", 20s)) throw std::runtime_error("no connection: " + service->stderrText());
  return service;
}

BrokerAccount stackServiceAccount() { return {env("TARNVALE_TEST_MQTT_USER"), env("TARNVALE_TEST_MQTT_PASS")}; }

std::string bootPayload(const std::string& uuid) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1700000000,"role":"device","cmd":"dev_boot"}})", uuid);
}

// Throws if the payload is not JSON or has no uuid, so a malformed reply fails the test instead of
// going uncounted.
std::string uuidOfReply(const ReceivedMessage& reply) {
  return nlohmann::json::parse(reply.payload).at("uuid").get<std::string>();
}

}  // namespace tarnvale::testing
