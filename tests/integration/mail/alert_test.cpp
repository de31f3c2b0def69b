// Alert composition end to end: sendMail through the sender to the stack's
// relay.
#include "mail/alert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "config/builtin.h"
#include "mail/alert_text.h"
#include "mail/sender.h"
#include "support/log_capture.h"
#include "support/mail_spool.h"
#include "support/smtp_test_server.h"
#include "support/test_env.h"

namespace tarnvale::mail {
namespace {
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MailSpool;

// The two placeholders take the first and the third segment of the topic:
// "local/devid/D7/notify/boot" gives "local" and "D7".
constexpr std::string_view kBootFormat = "设备上线: %s下的%s未授权注册";
constexpr std::string_view kPushFormat = "同步错误：%s下的%s聚合配置同步错误";
constexpr std::string_view kModemFormat = "模组固件错误: %s下%s";

std::string nowText() { return localTimestamp(std::chrono::system_clock::now()); }

// "YYYY-MM-DD HH:MM:SS\r\n".
bool isTimestampLine(std::string_view text) {
  // Each 'd' stands for one digit and every other character for itself. Only the shape is checked,
  // so "9999-99-99 99:99:99" would pass too. The size comparison comes first because the loop
  // indexes both strings with the same i.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd\r\n";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// Header lines and body of a raw mail.
struct ParsedMail {
  std::vector<std::string> headers;
  std::string body;
};

// Splits at the first empty line. A mail without one gives no headers and an empty body, which the
// callers' comparisons then report.
ParsedMail parse(const std::string& raw) {
  ParsedMail m;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return m;
  std::string_view head(raw.data(), end);
  while (true) {
    const auto crlf = head.find("\r\n");
    m.headers.emplace_back(head.substr(0, crlf));
    // `head` ends before the CRLF of the last header, so that header is found with npos: substr()
    // takes all that remains, and the loop must end before npos is used as an offset.
    if (crlf == std::string_view::npos) break;
    head.remove_prefix(crlf + 2);
  }
  m.body = raw.substr(end + 4);
  return m;
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_.mark();
    sender_ = SmtpSender(
        SenderSettings{
            user_, password_, std::string(config::smtpHost()), config::kSmtpPort, {}, config::alertRecipients()},
        systemClock());
  }
  void TearDown() override { sender_ = SmtpSender({}, systemClock()); }

  const std::string user_ = testing::env("TARNVALE_TEST_MAIL_USER");
  const std::string password_ = testing::env("TARNVALE_TEST_MAIL_PASS");
  MailSpool stack_{testing::env("TARNVALE_TEST_MAIL_DIR")};
  SmtpSender sender_{{}, systemClock()};
};

TEST_F(AlertTest, EachCallerAlertReachesTheRecipients) {
  struct Case {
    std::string name;
    std::string topic, cmd;
    std::string_view format;
    std::string body;
    std::string subject;
    std::string bodyOnWire;  // before the timestamp
  };
  // The modem body holds a line with a single dot, which would end the message in SMTP unless the
  // sender escapes it; here it must arrive as written, with each "\n" turned into CRLF. An empty
  // body still gets the blank line before "From:". A topic of one segment leaves both placeholders
  // empty, even though "local" could pass for an area, and the mail goes out all the same.
  const Case kCases[] = {
      {"unregistered device", "local/devid/D7/notify/boot", "dev_boot", kBootFormat, "D7",
       "设备上线: local下的D7未授权注册", "D7\r\n\r\nFrom: tarnvale\r\nTimestamp: "},
      {"unacknowledged push", "east/aggid/agg-1/cmd/file/fib/content", "", kPushFormat, "",
       "同步错误：east下的agg-1聚合配置同步错误", "\r\n\r\nFrom: tarnvale\r\nTimestamp: "},
      {"modem revision", "local/devid/D7/report/modem/revision", "modem_revision", kModemFormat,
       "reported: [X1]\naccepted: [RM500QGLABR11A06M4G]\n.\n", "模组固件错误: local下D7",
       "reported: [X1]\r\naccepted: [RM500QGLABR11A06M4G]\r\n.\r\n\r\n\r\nFrom: tarnvale\r\nTimestamp: "},
      {"topic too short for an area and id", "local", "dev_boot", kBootFormat, "x", "设备上线: 下的未授权注册",
       "x\r\n\r\nFrom: tarnvale\r\nTimestamp: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Level 4 lies just below debug, where a successful send writes its line, so the log must stay
    // empty.
    LogCapture log(4);
    stack_.mark();
    // The stamp has whole seconds and fixed-width fields from year down to second, so comparing
    // strings compares times. Equality has to be allowed, since the whole call often fits in one
    // second.
    const std::string before = nowText();

    ASSERT_EQ(sendMail(sender_, c.topic, c.cmd, c.format, c.body, systemClock().wallNow()), std::nullopt);

    const std::string after = nowText();
    const auto mails = stack_.newMails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].envelope["rcpt_tos"], config::alertRecipients());
    EXPECT_EQ(mails[0].envelope["mail_from"], user_);
    const ParsedMail mail = parse(mails[0].raw);
    // The whole list is compared, so the order of the headers counts and an extra one fails. The
    // recipients form a single line joined by semicolons here, but separate entries in the
    // envelope; a change to the configured recipients must be repeated in this text.
    const std::vector<std::string> headers = {"From: " + user_,
                                              "To: noc@example.com;ops@example.com;oncall@example.com",
                                              "Subject: " + c.subject, "Content-Type: text/plain; charset=UTF-8"};
    EXPECT_EQ(mail.headers, headers);
    // rfind() with position 0 is a prefix test. What follows the prefix must be exactly one
    // timestamp line, so nothing may come after it.
    ASSERT_EQ(mail.body.rfind(c.bodyOnWire, 0), 0u) << mail.body;
    const std::string stamp = mail.body.substr(c.bodyOnWire.size());
    ASSERT_TRUE(isTimestampLine(stamp)) << stamp;
    // Local time, taken during the call.
    EXPECT_LE(before, stamp.substr(0, 19));
    EXPECT_GE(after, stamp.substr(0, 19));
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(AlertTest, LineBreaksInTheTopicNeverReachTheHeaders) {
  struct Case {
    std::string topic;
    std::string subject;
  };
  // CR and LF are removed and the rest is kept: "are\r\na" becomes "area", and "D7\r\nBcc: ..."
  // becomes "D7Bcc: ..." within the subject. In the last case the area was only a line break and
  // ends up empty.
  const Case kCases[] = {
      {"are\r\na/devid/D7\r\nBcc: evil@example.com/notify/boot", "设备上线: area下的D7Bcc: evil@example.com未授权注册"},
      {"local/devid/D7\rX-Injected: 1/notify/boot", "设备上线: local下的D7X-Injected: 1未授权注册"},
      {"\n/devid/\r\n\r\nDATA/notify/boot", "设备上线: 下的DATA未授权注册"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.topic));
    stack_.mark();

    ASSERT_EQ(sendMail(sender_, c.topic, "dev_boot", kBootFormat, "D7", systemClock().wallNow()), std::nullopt);

    const auto mails = stack_.newMails();
    ASSERT_EQ(mails.size(), 1u);
    const ParsedMail mail = parse(mails[0].raw);
    // A line break that got through would show as a fifth header or cut the header block short.
    // The count also guards the index below.
    ASSERT_EQ(mail.headers.size(), 4u);
    EXPECT_EQ(mail.headers[2], "Subject: " + c.subject);
    EXPECT_EQ(mails[0].envelope["rcpt_tos"], config::alertRecipients());
  }
}

// A listener that only counts connection attempts.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    // Non-blocking, so that accept() in anyAttempt() returns at once when nobody has connected
    // instead of hanging the test.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which lets the kernel pick a free one; getsockname() then reads
    // back which it was.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ConnectionCounter() { ::close(fd_); }
  unsigned port() const { return port_; }
  // The kernel completes a connection into the backlog before connect()
  // returns, so an attempt made before this call is always seen.
  bool anyAttempt() const {
    // Each call takes one connection off the backlog, so a second call tells only of further
    // attempts.
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

TEST_F(AlertTest, WrongSubjectFormatOpensNoConnectionAndLogsNothing) {
  ConnectionCounter counter;
  sender_ = SmtpSender(SenderSettings{user_, password_, "127.0.0.1", counter.port(), {}, config::alertRecipients()},
                       systemClock());
  LogCapture log(6);

  // One, none and three placeholders: anything but two must be refused before the sender is used.
  for (std::string_view format : {"设备上线: %s未授权注册", "no placeholder", "%s%s%s"}) {
    SCOPED_TRACE(format);
    const MaybeError err =
        sendMail(sender_, "local/devid/D7/notify/boot", "dev_boot", format, "D7", systemClock().wallNow());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "wrong subject format");
  }
  EXPECT_FALSE(counter.anyAttempt());
  // Read before the send below, which runs under the same capture and is meant to get further.
  EXPECT_EQ(log.text(), "");

  // The counter does see a send that gets as far as connecting.
  sender_ = SmtpSender(SenderSettings{user_,
                                      password_,
                                      "127.0.0.1",
                                      counter.port(),
                                      {.connect = 1s, .reply = 1s, .total = 5s},
                                      config::alertRecipients()},
                       systemClock());
  // The kernel completes the connection, but nothing ever sends an SMTP greeting, so the send has
  // to end in an error. The short limits set above keep that wait to seconds.
  EXPECT_TRUE(sendMail(sender_, "local/devid/D7/notify/boot", "dev_boot", kBootFormat, "D7", systemClock().wallNow())
                  .has_value());
  EXPECT_TRUE(counter.anyAttempt());
}

TEST_F(AlertTest, SuccessIsLoggedAtDebugOnly) {
  const std::string topic = "local/devid/D7/notify/boot";
  struct Case {
    std::uint32_t level;
    std::size_t lines;
  };
  // Debug is level 5: one line from there on, none at 4.
  for (const Case c : {Case{4, 0}, Case{5, 1}, Case{6, 1}}) {
    SCOPED_TRACE(c.level);
    LogCapture log(c.level);
    ASSERT_EQ(sendMail(sender_, topic, "dev_boot", kBootFormat, "D7", systemClock().wallNow()), std::nullopt);
    const auto lines = log.linesWith("send mail successfully");
    ASSERT_EQ(lines.size(), c.lines) << log.text();
    if (c.lines == 1) {
      EXPECT_EQ(lines[0].rfind("debug ", 0), 0u) << lines[0];
      EXPECT_EQ(testing::after(lines[0], ".sendMail() "), topic + " send mail successfully");
    }
    // Checked at every level, as the more detailed ones could also show the login.
    EXPECT_EQ(log.text().find(password_), std::string::npos);
  }
}

TEST_F(AlertTest, SenderErrorIsReturnedUnchanged) {
  // The relay's host, but a port from freeLocalPort() instead of its own, so that dialing fails.
  sender_ = SmtpSender(
      SenderSettings{
          user_, password_, std::string(config::smtpHost()), testing::freeLocalPort(), {}, config::alertRecipients()},
      systemClock());
  LogCapture log(6);

  const MaybeError err =
      sendMail(sender_, "local/devid/D7/notify/boot", "dev_boot", kBootFormat, "D7", systemClock().wallNow());

  ASSERT_TRUE(err.has_value());
  const auto lines = log.lines();
  // The sender's two dial lines and nothing from sendMail itself.
  ASSERT_EQ(lines.size(), 2u) << log.text();
  // Both lines must end in exactly the returned text: sendMail adds no context to the error and
  // leaves logging it to the caller.
  EXPECT_EQ(testing::after(lines[0], "Dialing Error:"), err->text());
  // The logged text is matched letter by letter, "smpt" included, so a change of wording has to be
  // made on both sides.
  EXPECT_EQ(testing::after(lines[1], "Create smpt client error:"), err->text());
  EXPECT_TRUE(stack_.newMails().empty());
}

}  // namespace
}  // namespace tarnvale::mail
