// The broker ACL shipped in deploy/: with one account per device, a device
// cannot speak for another. A broker of the test's own runs the shipped file
// unchanged (but for the service's account name), beside the stack's.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/device_rows.h"
#include "support/mariadb_admin.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 1885;
constexpr const char* kVictim = "aclv1";
constexpr const char* kOther = "acla1";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class DeviceAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env("TARNVALE_SANDBOX_DIR") + "/device-acl";
    ASSERT_EQ(std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str()), 0);
    const std::string passwd = dir_ + "/passwd";
    writeFile(passwd, "");
    ::chmod(passwd.c_str(), 0600);
    for (const auto& [user, password] : {std::pair{env("TARNVALE_TEST_MQTT_USER"), env("TARNVALE_TEST_MQTT_PASS")},
                                         std::pair<std::string, std::string>{kVictim, "victim-pw"},
                                         std::pair<std::string, std::string>{kOther, "other-pw"}}) {
      Process add({"/usr/bin/mosquitto_passwd", "-b", passwd, user, password});
      ASSERT_EQ(add.waitExit(10s), 0) << add.stderrText();
    }
    const std::string acl =
        std::regex_replace(readFile(env("TARNVALE_REPO") + "/deploy/mosquitto-acl"), std::regex("\nuser h_xdomxvva\n"),
                           "\nuser " + env("TARNVALE_TEST_MQTT_USER") + "\n");
    ASSERT_NE(acl.find("pattern write"), std::string::npos);
    writeFile(dir_ + "/acl", acl);
    writeFile(dir_ + "/mosquitto.conf", fmt::format("listener {} 127.0.0.1\nallow_anonymous false\n"
                                                    "password_file {}\nacl_file {}/acl\npersistence false\nuser root\n",
                                                    kPort, passwd, dir_));
    broker_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"});
    // Up once it takes a device's login.
    for (int i = 0; i < 100 && !victim_; ++i) {
      try {
        victim_ = std::make_unique<MqttTestClient>(account(kVictim, "victim-pw"));
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(100ms);
      }
    }
    ASSERT_TRUE(victim_) << broker_->stderrText();

    db_.exec(fmt::format("DELETE FROM devices WHERE dev_id IN ('{}', '{}')", kVictim, kOther));
    db_.exec(
        fmt::format("INSERT INTO devices (dev_id, area, apply_from, fib, nat) VALUES "
                    "('{}', 'local', 'cloud', '{{\"routes\":[]}}', '{{}}')",
                    kVictim));
    matchStoredDigests(db_, fmt::format("dev_id = '{}'", kVictim));

    std::string cfg = stackConfig(4);
    const std::string port = "\"port\":1883";
    cfg.replace(cfg.find(port), port.size(), fmt::format("\"port\":{}", kPort));
    writeServiceConfig(cfg);
    service_ = std::make_unique<Process>(std::vector<std::string>{serviceBinary()});
    ASSERT_TRUE(service_->waitForStderr(" Connected\n", 20s)) << service_->stderrText();
  }
  void TearDown() override {
    service_.reset();
    victim_.reset();
    broker_.reset();
    db_.exec(fmt::format("DELETE FROM devices WHERE dev_id IN ('{}', '{}')", kVictim, kOther));
    std::remove("/etc/tarnvale.json");
  }

  static MqttTestClient::Options account(const std::string& user, const std::string& password) {
    MqttTestClient::Options o;
    o.clientId = user;
    o.username = user;
    o.password = password;
    o.port = kPort;
    return o;
  }

  static std::string report(const std::string& doc, const std::string& content) {
    return fmt::format(R"({{"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","cmd":"config","data":{{"configs":[)"
                       R"({{"name":"{}","content":{}}}]}}}})",
                       doc, content);
  }

  std::string dir_;
  MariadbAdmin db_;
  std::unique_ptr<Process> broker_;
  std::unique_ptr<MqttTestClient> victim_;
  std::unique_ptr<Process> service_;
};

TEST_F(DeviceAcl, ADeviceCannotReportForAnother) {
  const std::string topic = fmt::format("local/devid/{}/report/config", kVictim);
  MqttTestClient other(account(kOther, "other-pw"));
  // Denied by the broker: acknowledged, then dropped.
  other.publish(topic, report("fib.json", R"("{\"routes\":[666]}")"), 1);
  // The victim's own report, after it: once it is stored, the other's would
  // have been handled before it.
  victim_->publish(topic, report("nat.json", R"("{\"rules\":[]}")"), 1);
  std::string nat;
  for (int i = 0; i < 200 && nat != R"({"rules":[]})"; ++i) {
    std::this_thread::sleep_for(100ms);
    nat = deviceColumn(db_, kVictim, "nat");
  }
  ASSERT_EQ(nat, R"({"rules":[]})") << service_->stderrText();
  EXPECT_EQ(deviceColumn(db_, kVictim, "fib"), R"({"routes":[]})");
  EXPECT_EQ(mismatchedDigests(db_), 0);
  // One report reached the service: the victim's.
  const std::string log = service_->stderrText();
  const std::string saved = fmt::format("{} config saved", kVictim);
  EXPECT_NE(log.find(saved), std::string::npos) << log;
  EXPECT_EQ(log.find(saved, log.find(saved) + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnvale::testing
