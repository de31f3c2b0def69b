// The binary's options: they answer and end without starting the service,
// so a second copy never reaches the broker or the database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/mariadb_admin.h"
#include "support/process.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using std::chrono::seconds;

// A port that stands in for the broker and counts who connects to it.
class ListeningPort {
 public:
  ListeningPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~ListeningPort() { ::close(fd_); }
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;

  int port() const { return port_; }
  // Whether a connection is waiting to be accepted (checked once the
  // process that might have connected has ended).
  bool connectionPending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A working configuration whose broker is the listening port.
    std::string cfg = stackConfig(6);
    const std::string broker = "\"port\":1883";
    cfg.replace(cfg.find(broker), broker.size(), "\"port\":" + std::to_string(broker_.port()));
    writeServiceConfig(cfg);
    connectionsBefore_ = connections();
  }
  void TearDown() override {
    // Neither the broker nor the database saw the binary.
    EXPECT_FALSE(broker_.connectionPending());
    EXPECT_EQ(connections(), connectionsBefore_);
    std::remove("/etc/tarnvale.json");
  }

  // Connections the database server has accepted since it started.
  std::string connections() {
    return db_.scalar("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'CONNECTIONS'")
        .value_or("");
  }

  struct Run {
    int status;
    std::string out, err;
  };
  static Run run(std::vector<std::string> args) {
    args.insert(args.begin(), serviceBinary());
    Process p(args);
    const auto status = p.waitExit(seconds(10));
    EXPECT_TRUE(status.has_value());
    return {status.value_or(-1), p.stdoutText(), p.stderrText()};
  }

  ListeningPort broker_;
  MariadbAdmin db_;
  std::string connectionsBefore_;
};

TEST_F(CommandLine, VersionAndHelpAnswerOnStandardOutput) {
  const Run version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarnvale 0.1.0-1\n");
  EXPECT_EQ(version.err, "");

  const Run help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: tarnvale")) << help.out;
  for (const char* option : {"--check-config", "--version", "--help"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");
}

TEST_F(CommandLine, AnyOtherArgumentIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-h"}, {"run"}, {""}, {"--version", "extra"}, {"--help", "--help"}, {"--check-config", "a", "b"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const Run r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nusage: tarnvale"), std::string::npos) << r.err;
  }
}

TEST_F(CommandLine, CheckConfigDecodesTheFile) {
  // The default path is the service's own file.
  const Run good = run({"--check-config"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "ok\n");
  EXPECT_EQ(good.err, "");

  const std::string path = "/tmp/tarnvale-check-config.json";
  struct Case {
    std::string json;
    int status;
    std::string_view err;
  };
  const Case cases[] = {
      {R"({"logLevel":4,"db":{"password":"x"}})", 0, ""},
      {R"({"db":{"password":"S3cr3t-Db-Pw\q"}})", 1,
       "config: line 1, column 33: syntax error while parsing value - invalid string: forbidden character after "
       "backslash\n"},
      {R"({"mqtt":{"port":65536}})", 1, "config: number 65536 does not fit mqtt.port (0 to 65535)\n"},
      // Password files are read as at start-up; the error names the file.
      {R"({"db":{"passwordFile":"/tmp/tarnvale-check-config.pw"}})", 0, ""},
      {R"({"mail":{"passwordFile":"/nonexistent/mail-password"}})", 1,
       "config: mail password: cannot read /nonexistent/mail-password: No such file or directory\n"},
      // Start-up would ignore an unknown key; the check names each one.
      {R"({"mqtt":{"tsl":{"caFile":"/ca.pem"}},"logLvel":4,"metrics":{"adress":"::1"}})", 1,
       "config: unknown keys: mqtt.tsl, logLvel, metrics.adress\n"},
      // Inside "tls" an unknown key is an error, as at start-up.
      {R"({"db":{"tls":{"ca":"/ca.pem"}}})", 1, "config: unknown key db.tls.ca\n"},
      // The endpoint binds to an address, never a name.
      {R"({"metrics":{"address":"localhost"}})", 1,
       "config: metrics.address is not an IPv4 or IPv6 address\n"},
  };
  const std::string passwordFile = "/tmp/tarnvale-check-config.pw";
  FILE* pw = std::fopen(passwordFile.c_str(), "w");
  ASSERT_NE(pw, nullptr);
  std::fputs("S3cr3t-From-File\n", pw);
  std::fclose(pw);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.json.c_str(), f);
    std::fclose(f);
    const Run r = run({"--check-config", path});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.status == 0 ? "ok\n" : "");
    EXPECT_EQ(r.err, c.err);
  }
  std::remove(path.c_str());
  std::remove(passwordFile.c_str());

  const Run missing = run({"--check-config", "/nonexistent/tarnvale.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "open /nonexistent/tarnvale.json: No such file or directory\n");
}

}  // namespace
}  // namespace tarnvale::testing
