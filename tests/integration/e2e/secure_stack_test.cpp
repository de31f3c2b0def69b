// The service across TLS with its passwords outside the configuration file:
// the broker on its TLS listener, MariaDB with require_secure_transport on,
// passwords from "passwordFile" keys or from a systemd credentials
// directory. Boots are answered and alerts mailed; a server whose
// certificate cannot be verified is refused, and no password reaches any
// output.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/mail_spool.h"
#include "support/mariadb_admin.h"
#include "support/process.h"
#include "support/test_certs.h"
#include "support/test_device.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The id inside the data is "x" whatever the device; the tests expect the reply and the stored row
// under the id in the topic, such as S1.
std::string bootPayload(const std::string& uuid) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1700000000,"role":"device","cmd":"dev_boot",)"
                     R"("data":{{"id":"x","sw_versions":[]}}}})",
                     uuid);
}

// Returns the digits as text, so {"code":2} gives "2". A reply without a code gives an empty
// string, which fails the caller's comparison instead of throwing. The pattern allows no space
// after the colon, so it fits compact JSON only.
std::string code(const std::string& replyPayload) {
  std::smatch m;
  return std::regex_search(replyPayload, m, std::regex(R"("code":([0-9]+))")) ? m[1].str() : "";
}

// Each test gets a fresh temporary directory and empty device and boot tables; the database client
// is shared by the suite. Tests start their own service process, because the configuration is what
// varies between them.
class SecureStack : public ::testing::Test {
 protected:
  // Plain connections to the database are refused for the whole suite; the
  // root client uses the unix socket, which counts as secure.
  static void SetUpTestSuite() {
    db_ = std::make_unique<MariadbAdmin>();
    // A global setting reaches every later connection to this server, not just this suite's, so
    // the tear-down has to switch it off again.
    db_->exec("SET GLOBAL require_secure_transport = ON");
  }
  static void TearDownTestSuite() {
    db_->exec("SET GLOBAL require_secure_transport = OFF");
    db_.reset();
  }

  void SetUp() override {
    // mkdtemp writes the real name over the X's, so the pattern must be a string of our own that
    // can be changed.
    std::string pattern = (fs::temp_directory_path() / "tarnvale-secure-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_->exec("DELETE FROM devices");
    db_->exec("DELETE FROM boot_msgs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `name` may hold a subdirectory, such as "passwords/mqtt.pw", which is created as needed. The
  // stream is a temporary that closes at the end of its statement, so the content is on file
  // before a service is started to read it.
  std::string writeFile(const std::string& name, const std::string& content) const {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }

  // A configuration for the stack's TLS endpoints; `mqttExtra`, `mailExtra`
  // and `dbExtra` are added to their sections.
  static std::string config(const std::string& mqttExtra, const std::string& mailExtra, const std::string& dbExtra) {
    // The extras are raw JSON text spliced in behind the username, so each one is either empty or
    // starts with a comma: a mailExtra of ,"password":"p" gives
    // "mail":{"username":"u","password":"p"}.
    return fmt::format(R"({{"logLevel":4,)"
                       R"("mqtt":{{"host":"127.0.0.1","port":{},"username":"{}"{}}},)"
                       R"("mail":{{"username":"{}"{}}},)"
                       R"("db":{{"username":"{}"{}}}}})",
                       env("TARNVALE_TEST_MQTT_TLS_PORT"), env("TARNVALE_TEST_MQTT_USER"), mqttExtra,
                       env("TARNVALE_TEST_MAIL_USER"), mailExtra, env("TARNVALE_TEST_DB_USER"), dbExtra);
  }
  // Starts with a comma, so that it can follow a username or another extra in config().
  static std::string tls(const std::string& caFile) { return fmt::format(R"(,"tls":{{"caFile":"{}"}})", caFile); }

  // Call it once the process has exited, so that the output it searches is that of the whole run.
  static void expectNoPassword(const Process& p) {
    expectNoStackPassword(p.stderrText());
    expectNoStackPassword(p.stdoutText());
  }

  static inline std::unique_ptr<MariadbAdmin> db_;
  fs::path dir_;
};

// A registered device is answered and its boot stored; an unknown one is
// answered with code 2 and mailed about.
TEST_F(SecureStack, BootsAreAnsweredAndAlertsMailedWithPasswordsFromFiles) {
  const std::string ca = env("TARNVALE_TEST_CA_CERT");
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> env;
  };
  const std::string passwords = (dir_ / "passwords").string();
  const std::string credentials = (dir_ / "credentials").string();
  // Some of the files end in a newline and others do not, in both sets: the service has to log in
  // with either form.
  writeFile("passwords/mqtt.pw", env("TARNVALE_TEST_MQTT_PASS") + "\n");
  writeFile("passwords/mail.pw", env("TARNVALE_TEST_MAIL_PASS") + "\n");
  writeFile("passwords/db.pw", env("TARNVALE_TEST_DB_PASS"));
  writeFile("credentials/mqtt-password", env("TARNVALE_TEST_MQTT_PASS"));
  writeFile("credentials/mail-password", env("TARNVALE_TEST_MAIL_PASS") + "\n");
  writeFile("credentials/db-password", env("TARNVALE_TEST_DB_PASS") + "\n");
  const auto file = [](const std::string& path) { return fmt::format(R"(,"passwordFile":"{}")", path); };
  // The second case names no password anywhere in its configuration; the service finds the files
  // by their fixed names in the directory that the environment variable gives.
  const Case cases[] = {
      {"passwordFile keys",
       config(file(passwords + "/mqtt.pw") + tls(ca), file(passwords + "/mail.pw"),
              file(passwords + "/db.pw") + tls(ca)),
       {}},
      {"credentials directory", config(tls(ca), "", tls(ca)), {"CREDENTIALS_DIRECTORY=" + credentials}},
  };
  MailSpool mail(env("TARNVALE_TEST_MAIL_DIR"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("DELETE FROM devices");
    db_->exec("DELETE FROM boot_msgs");
    db_->exec("INSERT INTO devices (dev_id, area, apply_from) VALUES ('S1', 'local', 'cloud')");
    writeServiceConfig(c.json);
    Process service({serviceBinary()}, {c.env});
    ASSERT_TRUE(service.waitForStderr(" Connected\n", 30s)) << service.stderrText() << service.stdoutText();
    // The device listens for replies before it publishes its first boot, so no answer can slip by.
    // The process id keeps its client id apart from that of another run.
    TestDevice device(fmt::format("secure-{}", ::getpid()), {"+/+/+/notify/boot/reply"});
    // The subscriptions follow "Connected" unawaited: boot until answered.
    std::vector<ReceivedMessage> replies;
    // A boot sent before the service has subscribed gets no answer, so it is sent again: up to 100
    // tries of 200 ms each, 20 s in all. Every try carries the same uuid.
    for (int i = 0; i < 100 && replies.empty(); ++i) {
      device.publish("local/devid/S1/notify/boot", bootPayload(kUuid));
      replies = device.waitForTopic("local/devid/S1/notify/boot/reply", 1, 200ms);
    }
    ASSERT_FALSE(replies.empty()) << service.stderrText();
    EXPECT_EQ(code(replies.front().payload), "1");
    // The uuid is stored without its dashes, as 32 hex digits.
    EXPECT_EQ(db_->scalar("SELECT uuid FROM boot_msgs WHERE dev_id = 'S1'"), "6ba7b8109dad11d180b400c04fd430c8");

    // Marked anew in each case, so that the mail of the case before is not counted again.
    mail.mark();
    // U9 has no row in devices. One boot is enough here: the reply to S1 has shown that the
    // subscription is in place.
    device.publish("local/devid/U9/notify/boot", bootPayload(kUuid));
    const auto unknown = device.waitForTopic("local/devid/U9/notify/boot/reply", 1, 20s);
    ASSERT_EQ(unknown.size(), 1U);
    EXPECT_EQ(code(unknown.front().payload), "2");
    std::vector<SpooledMail> mails;
    // The mail is not tied to the reply and may come later: polled every 100 ms for up to 30 s.
    for (int i = 0; i < 300 && mails.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      mails = mail.newMails();
    }
    ASSERT_EQ(mails.size(), 1U);
    // A mail sent without a login reads as an empty auth_user and fails here.
    EXPECT_EQ(mails.front().envelope.value("auth_user", ""), env("TARNVALE_TEST_MAIL_USER"));

    service.signal(SIGTERM);
    // SIGTERM has to end in an orderly exit with status 0, not in a death by signal.
    EXPECT_EQ(service.waitExit(20s), 0);
    expectNoPassword(service);
  }
}

// Only the broker's CA is wrong; the database gets the right one, so that start-up gets as far as
// the broker. The client id is unique to this run and serves below as the text to look for in the
// broker's log.
TEST_F(SecureStack, ABrokerWithAnUntrustedCertificateIsRefused) {
  const auto untrusted = untrustedCertificate(dir_.string());
  const std::string clientId = fmt::format("refused-{}", ::getpid());
  writeServiceConfig(
      config(fmt::format(R"(,"password":"{}","clientId":"{}")", env("TARNVALE_TEST_MQTT_PASS"), clientId) +
                 tls(untrusted.cert),
             fmt::format(R"(,"password":"{}")", env("TARNVALE_TEST_MAIL_PASS")),
             fmt::format(R"(,"password":"{}")", env("TARNVALE_TEST_DB_PASS")) + tls(env("TARNVALE_TEST_CA_CERT"))));
  Process service({serviceBinary()});
  ASSERT_TRUE(service.waitForStderr(
      "connect failed: certificate verify failed: self-signed certificate in certificate chain\n", 30s))
      << service.stderrText();
  // The service never reports "Connected" here, so something else must show that it is ready to be
  // stopped. A SIGTERM that comes before its handlers are set would kill it outright, and the exit
  // status would not be 0.
  ASSERT_TRUE(service.waitForStopSignalsTaken(20s));
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(20s), 0);
  EXPECT_EQ(service.stderrText().find(" Connected\n"), std::string::npos);
  // The broker never saw the client's CONNECT.
  std::ifstream brokerLog(env("TARNVALE_STACK_DIR") + "/mosquitto/mosquitto.log");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string brokerText((std::istreambuf_iterator<char>(brokerLog)), std::istreambuf_iterator<char>());
  // The absence of the client id proves something only if this is a log that records connections,
  // so another client's connection must be found in it first.
  ASSERT_NE(brokerText.find("New client connected"), std::string::npos) << "not the broker's log";
  EXPECT_EQ(brokerText.find(clientId), std::string::npos);
  expectNoPassword(service);
}

// Start-up ends with one clear line when the database cannot be reached
// securely.
TEST_F(SecureStack, ADatabaseThatCannotBeVerifiedEndsStartUp) {
  // This certificate did not sign the database server's, so as a CA file it makes verification
  // fail.
  const auto untrusted = untrustedCertificate(dir_.string());
  struct Case {
    const char* name;
    std::string dbTls;
    const char* reason;
  };
  // Each reason is text the service must print, so a start-up that fails for some other cause does
  // not pass.
  const Case cases[] = {
      {"untrusted authority", tls(untrusted.cert), "TLS/SSL error: self-signed certificate in certificate chain"},
      {"missing CA file", tls("/nonexistent/ca.pem"), "db.tls.caFile /nonexistent/ca.pem: No such file or directory"},
      // The server refuses plain connections: the test setup holds.
      {"no TLS", "", "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeServiceConfig(config(fmt::format(R"(,"password":"{}")", env("TARNVALE_TEST_MQTT_PASS")),
                              fmt::format(R"(,"password":"{}")", env("TARNVALE_TEST_MAIL_PASS")),
                              fmt::format(R"(,"password":"{}")", env("TARNVALE_TEST_DB_PASS")) + c.dbTls));
    Process service({serviceBinary()});
    // No signal is sent: the service has to give up by itself, with status 1.
    EXPECT_EQ(service.waitExit(30s), 1);
    EXPECT_NE(service.stderrText().find("init failed:"), std::string::npos) << service.stderrText();
    // The reason may be on either stream, so both are searched as one text.
    EXPECT_NE((service.stderrText() + service.stdoutText()).find(c.reason), std::string::npos)
        << service.stderrText() << service.stdoutText();
    expectNoPassword(service);
  }
}

}  // namespace
}  // namespace tarnvale::testing
