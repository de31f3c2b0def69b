// The SMTP sender against real servers: the stack's relay on 465 and extra
// instances started per test with other options.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/sender.h"
#include "support/log_capture.h"
#include "support/mail_spool.h"
#include "support/smtp_test_server.h"
#include "support/test_certs.h"
#include "support/test_env.h"

namespace tarnvale::mail {
namespace {
using namespace std::chrono_literals;
using testing::commandsOf;
using testing::findCommand;
using testing::LogCapture;
using testing::MailSpool;
using testing::SmtpTestServer;

// The order counts. The To header joins these with semicolons, RCPT TO follows the same sequence,
// and the refused recipient test needs ops in the middle, with one address before it and one
// after.
const std::vector<std::string> kRecipients = {"noc@example.com", "ops@example.com", "oncall@example.com"};
constexpr std::string_view kHost = "smtp.example.com";

// Holds one sender, a log capture and the relay's spool for each test. Tests that start a server
// of their own point sender_ at it and read that server's spool instead of stack_.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay's spool outlives a single test, so exact counts such as one new mail rest on this
    // mark being set before anything is sent.
    stack_.mark();
    use(465, password_);
  }

  void TearDown() override {
    // Runs after each test, whatever it sent. The password variable must not be empty, since an
    // empty string is found at position 0 and would fail this check every time.
    EXPECT_EQ(log_.text().find(password_), std::string::npos) << "the log shows the mail password";
    sender_ = SmtpSender({}, systemClock());
  }

  // Only the port selects the server. The host stays smtp.example.com even for servers started by
  // a test, because it is also the name their certificate is checked against.
  void use(unsigned port, const std::string& password, SenderLimits limits = {}) {
    sender_ = SmtpSender(SenderSettings{user_, password, std::string(kHost), port, limits, {}}, systemClock());
  }

  const std::string user_ = testing::env("TARNVALE_TEST_MAIL_USER");
  const std::string password_ = testing::env("TARNVALE_TEST_MAIL_PASS");
  MailSpool stack_{testing::env("TARNVALE_TEST_MAIL_DIR")};
  LogCapture log_{4};
  SmtpSender sender_{{}, systemClock()};
};

TEST_F(SenderTest, DeliversTheMessageByteForByte) {
  const std::string subject = "设备上线: local下的D7未授权注册";
  // Mixes bare LF with CRLF on purpose. Each line end must arrive as exactly one CRLF, so
  // "line\r\n" stays as it is while "D7\n" becomes "D7\r\n".
  const std::string body = "D7\n.\n..\nline\r\nend\n";
  ASSERT_EQ(sender_.Send(kRecipients, subject, body), std::nullopt);

  const auto mails = stack_.newMails();
  ASSERT_EQ(mails.size(), 1u);
  // The lone dot arrives intact: the data writer doubled it on the wire.
  EXPECT_EQ(mails[0].raw,
            "From: alerts@example.com\r\n"
            "To: noc@example.com;ops@example.com;oncall@example.com\r\n"
            "Subject: 设备上线: local下的D7未授权注册\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "D7\r\n.\r\n..\r\nline\r\nend\r\n");
  EXPECT_EQ(mails[0].envelope["mail_from"], user_);
  EXPECT_EQ(mails[0].envelope["rcpt_tos"], kRecipients);
  EXPECT_EQ(mails[0].envelope["helo"], "localhost");
  // PLAIN, because the relay offers AUTH.
  EXPECT_EQ(mails[0].envelope["auth_user"], user_);
  EXPECT_EQ(mails[0].envelope["auth_mechanism"], "PLAIN");
  EXPECT_EQ(log_.text(), "");

  // Send can return before the server has finished recording the session. Reading the transcript
  // without this wait could miss the closing QUIT.
  ASSERT_TRUE(stack_.awaitSessionsClosed(30s));
  const auto commands = commandsOf(stack_.newTranscript());
  // Compares the whole list, so an extra, missing or reordered command fails the test too. The
  // credentials show up masked, as ***.
  const std::vector<std::string> expected = {"EHLO localhost",
                                             "AUTH PLAIN ***",
                                             "MAIL FROM:<alerts@example.com>",
                                             "RCPT TO:<noc@example.com>",
                                             "RCPT TO:<ops@example.com>",
                                             "RCPT TO:<oncall@example.com>",
                                             "DATA",
                                             "QUIT"};
  EXPECT_EQ(commands, expected);
}

TEST_F(SenderTest, SendsWithoutAuthWhenTheServerOffersNone) {
  SmtpTestServer server({.extra = {"--no-auth"}});
  use(server.port(), password_);
  MailSpool spool(server.spoolDir());

  ASSERT_EQ(sender_.Send(kRecipients, "no auth", "body\n"), std::nullopt);

  const auto mails = spool.newMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].envelope["auth_user"].is_null());
  ASSERT_TRUE(spool.awaitSessionsClosed(30s));
  const auto commands = commandsOf(spool.newTranscript());
  EXPECT_EQ(findCommand(commands, "AUTH"), -1);
  // findCommand gives the position in the transcript, or -1 when there is no match. Position 1
  // means MAIL FROM came right after EHLO at 0, with nothing in between.
  EXPECT_EQ(findCommand(commands, "MAIL FROM:<alerts@example.com>"), 1);
  EXPECT_EQ(log_.text(), "");
}

// The relay offers AUTH, so PLAIN is tried with whatever the configuration
// holds, empty values included; a refusal ends the exchange before MAIL FROM.
TEST_F(SenderTest, RefusedAuthenticationStopsBeforeMailFrom) {
  struct Case {
    std::string name;
    std::string user;
    std::string password;
  };
  const Case kCases[] = {
      {"wrong password", user_, "not-the-password-7Qx"},
      {"empty user name and password", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A capture and a mark for each case keep the counts below separate, so the second case does
    // not see the first one's log line or commands.
    LogCapture log(4);
    stack_.mark();
    sender_ = SmtpSender(SenderSettings{c.user, c.password, std::string(kHost), 465, {}, {}}, systemClock());

    const MaybeError err = sender_.Send(kRecipients, "refused", "body\n");

    ASSERT_TRUE(err.has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // The text after the marker has to equal the returned error, so the log and the caller get the
    // same reason.
    EXPECT_EQ(testing::after(lines[0], "Error during AUTH"), err->text());
    // Skipped for the empty password, because find("") succeeds at position 0 in any text and the
    // check would fail without a leak.
    if (!c.password.empty()) {
      EXPECT_EQ(log.text().find(c.password), std::string::npos) << "the log shows the password";
      EXPECT_EQ(err->text().find(c.password), std::string::npos) << "the error shows the password";
    }
    EXPECT_EQ(log.text().find(password_), std::string::npos);
    EXPECT_TRUE(stack_.newMails().empty());
    ASSERT_TRUE(stack_.awaitSessionsClosed(30s));
    const auto commands = commandsOf(stack_.newTranscript());
    // Both halves matter: the attempt did reach the server, and the refusal kept MAIL from
    // following it.
    EXPECT_NE(findCommand(commands, "AUTH PLAIN"), -1);
    EXPECT_EQ(findCommand(commands, "MAIL"), -1);
  }
}

TEST_F(SenderTest, OnlyPlainIsUsedEvenWhenAnotherMechanismIsOffered) {
  // The password file is empty because no login should be attempted here, so there is no password
  // that would have to match.
  SmtpTestServer server({.extra = {"--user", user_, "--password-file", "/dev/null", "--auth-mechanisms", "LOGIN"}});
  use(server.port(), password_);
  MailSpool spool(server.spoolDir());

  const MaybeError err = sender_.Send(kRecipients, "login only", "body\n");

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(log_.linesWith("Error during AUTH").size(), 1u);
  // Together with the line before, this shows that the AUTH error is the only thing logged.
  EXPECT_EQ(log_.lines().size(), 1u);
  ASSERT_TRUE(spool.awaitSessionsClosed(30s));
  const auto commands = commandsOf(spool.newTranscript());
  EXPECT_EQ(findCommand(commands, "AUTH"), -1) << "credentials offered to a mechanism other than PLAIN";
  EXPECT_EQ(findCommand(commands, "MAIL"), -1);
}

// Where the TLS link cannot be made: the two dial lines with the same error
// text, nothing sent.
TEST_F(SenderTest, ConnectionFailuresLogTheTwoDialLines) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  // Afterwards it holds the directory that receives the certificates.
  char tmpl[] = "/tmp/tarnvale-certs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const auto untrusted = testing::untrustedCertificate(tmpl);
  const auto wrongName = testing::wrongNameCertificate(tmpl);
  SmtpTestServer untrustedServer({.cert = untrusted.cert, .key = untrusted.key, .extra = {"--no-auth"}});
  SmtpTestServer wrongNameServer({.cert = wrongName.cert, .key = wrongName.key, .extra = {"--no-auth"}});

  struct Case {
    std::string name;
    std::string host;
    unsigned port;
    // Null where no test server is involved and there is no spool to inspect. Otherwise it points
    // at a server declared above, which lives until the test ends.
    const SmtpTestServer* server;
  };
  // The first two cases never reach a server, as the .invalid domain is reserved and does not
  // resolve. The last two reach a listening one and must fail on its certificate alone.
  const Case kCases[] = {
      {"nothing listens", std::string(kHost), testing::freeLocalPort(), nullptr},
      {"unknown host", "unknown-host.invalid", 465, nullptr},
      {"untrusted certificate", std::string(kHost), untrustedServer.port(), &untrustedServer},
      {"certificate for another name", std::string(kHost), wrongNameServer.port(), &wrongNameServer},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log(4);
    sender_ = SmtpSender(SenderSettings{user_, password_, c.host, c.port, {}, {}}, systemClock());
    std::optional<MailSpool> spool;
    if (c.server != nullptr) {
      spool.emplace(c.server->spoolDir());
      spool->mark();
    }

    const MaybeError err = sender_.Send(kRecipients, "dial", "body\n");

    ASSERT_TRUE(err.has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(testing::after(lines[0], "Dialing Error:"), err->text());
    EXPECT_EQ(testing::after(lines[1], "Create smpt client error:"), err->text());
    EXPECT_EQ(log.text().find(password_), std::string::npos);
    if (spool) {
      ASSERT_TRUE(spool->awaitSessionsClosed(30s));
      // The server was reached, yet its transcript must stay empty: the certificate is checked
      // before the first SMTP command, so neither EHLO nor credentials go out.
      EXPECT_TRUE(commandsOf(spool->newTranscript()).empty()) << "a command went over an unverified link";
      EXPECT_TRUE(spool->newMails().empty());
    }
  }
  std::filesystem::remove_all(tmpl);
}

TEST_F(SenderTest, RefusedRecipientEndsTheExchange) {
  SmtpTestServer server({.extra = {"--no-auth", "--refuse-rcpt", "ops@example.com"}});
  use(server.port(), password_);
  MailSpool spool(server.spoolDir());

  const MaybeError err = sender_.Send(kRecipients, "refused recipient", "body\n");

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(log_.text(), "") << "a refused recipient is returned, not logged here";
  EXPECT_TRUE(spool.newMails().empty());
  ASSERT_TRUE(spool.awaitSessionsClosed(30s));
  const auto commands = commandsOf(spool.newTranscript());
  EXPECT_NE(findCommand(commands, "RCPT TO:<noc@example.com>"), -1);
  EXPECT_NE(findCommand(commands, "RCPT TO:<ops@example.com>"), -1);
  // One refusal ends the whole send. Although noc was accepted before ops was refused, oncall is
  // not tried and no DATA follows, so nobody gets the mail.
  EXPECT_EQ(findCommand(commands, "RCPT TO:<oncall@example.com>"), -1);
  EXPECT_EQ(findCommand(commands, "DATA"), -1);
}

TEST_F(SenderTest, SilentServerIsLeftAtTheConnectLimit) {
  SmtpTestServer server({.extra = {"--silent"}});
  // Reply and total are set to 60 s, so only the 1 s connect limit can end the send within the 20
  // s allowed below.
  use(server.port(), password_, {.connect = 1s, .reply = 60s, .total = 60s});

  const auto start = std::chrono::steady_clock::now();
  const MaybeError err = sender_.Send(kRecipients, "silent", "body\n");
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(err.has_value());
  EXPECT_LT(took, 20s);
  const auto lines = log_.lines();
  // Just the client line is expected, without the dialing line that a failed TLS link logs ahead
  // of it.
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  EXPECT_EQ(testing::after(lines[0], "Create smpt client error:"), err->text());
}

// A server of our own that misbehaves at a chosen point of the exchange.
class ScriptedServerTest : public SenderTest {
 protected:
  void start(const std::vector<std::string>& options, SenderLimits limits = {}) {
    // emplace destroys the server of an earlier call first, so a test may call start() once per
    // case. use() has to come after it, since the port is known only then.
    server_.emplace(SmtpTestServer::Options{.extra = options, .program = TARNVALE_SCRIPTED_SMTP_SERVER});
    use(server_->port(), password_, limits);
  }

  MaybeError send() { return sender_.Send(kRecipients, "scripted", "body\n"); }

  // The send's duration, the server started beforehand.
  std::chrono::steady_clock::duration timedSend(MaybeError& result) {
    const auto begin = std::chrono::steady_clock::now();
    result = send();
    return std::chrono::steady_clock::now() - begin;
  }

  std::optional<SmtpTestServer> server_;
};

TEST_F(ScriptedServerTest, BadGreetingLogsTheClientLine) {
  start({"--greeting", "554 5.3.2 not now"});
  const MaybeError err = send();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text().find("554"), std::string::npos) << "not the refused greeting: " << err->text();
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  EXPECT_EQ(testing::after(lines[0], "Create smpt client error:"), err->text());
  // Opened after the send and not marked, so it shows the server's session from its beginning.
  MailSpool spool(server_->spoolDir());
  ASSERT_TRUE(spool.awaitSessionsClosed(30s));
  EXPECT_TRUE(commandsOf(spool.newTranscript()).empty());
}

TEST_F(ScriptedServerTest, RefusedEhloAndHeloAreReturnedWithoutALine) {
  // libcurl falls back to HELO when EHLO is refused, so both must be refused for the exchange to
  // end here.
  start({"--refuse", "EHLO", "--refuse", "HELO"});
  const MaybeError err = send();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(log_.text(), "");
  MailSpool spool(server_->spoolDir());
  ASSERT_TRUE(spool.awaitSessionsClosed(30s));
  const auto commands = commandsOf(spool.newTranscript());
  EXPECT_NE(findCommand(commands, "HELO localhost"), -1);
  EXPECT_EQ(findCommand(commands, "MAIL"), -1);
}

// Each bound below is far under what the server would hold the sender for
// without the limit under test, and far over the limit itself.
TEST_F(ScriptedServerTest, ServerSilentAfterTheDataIsLeftAtTheFirstLimitReached) {
  struct Case {
    std::string name;
    SenderLimits limits;
  };
  const Case kCases[] = {
      {"reply limit", {.connect = 5s, .reply = 1s, .total = 60s}},
      {"total limit", {.connect = 5s, .reply = 60s, .total = 2s}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log(4);
    start({"--silent-at", "."}, c.limits);
    MaybeError err;
    EXPECT_LT(timedSend(err), 20s);
    ASSERT_TRUE(err.has_value());
    // rfind with position 0 tests for a prefix: the error must start with libcurl's timeout text
    // and may go on with details.
    EXPECT_EQ(err->text().rfind(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), 0), 0u) << err->text();
    EXPECT_EQ(log.text(), "") << "a missing reply to the data is returned, not logged here";
  }
}

TEST_F(ScriptedServerTest, ServerSilentAtQuitIsLeftAtTheTotalLimit) {
  start({"--silent-at", "QUIT"}, {.connect = 5s, .reply = 60s, .total = 2s});
  MaybeError err;
  EXPECT_LT(timedSend(err), 20s);
  // libcurl sends QUIT after the server accepted the data and does not
  // report its outcome: the mail went out.
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(SenderTest, ConcurrentSendsEachUseTheirOwnConnection) {
  constexpr int kSenders = 4;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates. No lock is needed, and the results are read only after the joins.
  std::vector<MaybeError> results(kSenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back(
        [this, &results, i] { results[i] = sender_.Send(kRecipients, "parallel " + std::to_string(i), "body\n"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, std::nullopt);

  const auto mails = stack_.newMails();
  ASSERT_EQ(mails.size(), static_cast<std::size_t>(kSenders));
  std::set<std::string> sessions;
  for (const auto& m : mails) sessions.insert(m.envelope["session"].get<std::string>());
  // Four mails must carry four different session ids; two sends sharing a connection would leave
  // only three in the set.
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kSenders));
}

TEST_F(SenderTest, EmptySenderGivesAnEmptyFromAndNullSender) {
  SmtpTestServer server({.extra = {"--no-auth"}});
  sender_ = SmtpSender(SenderSettings{"", "", std::string(kHost), server.port(), {}, {}}, systemClock());
  MailSpool spool(server.spoolDir());

  ASSERT_EQ(sender_.Send({"noc@example.com"}, "s", "b\n"), std::nullopt);

  const auto mails = spool.newMails();
  ASSERT_EQ(mails.size(), 1u);
  // "From: " and its CRLF make exactly 8 characters, so the header has to be empty.
  EXPECT_EQ(mails[0].raw.substr(0, 8), "From: \r\n");
  EXPECT_EQ(mails[0].envelope["mail_from"], "<>");
}

TEST_F(SenderTest, CredentialsAreOfferedOnlyToTheirOwnHost) {
  const PlainAuth auth{"", user_, password_, "other.example.net"};
  // Called directly instead of through sender_, so that the host in the credentials can differ
  // from the one dialed.
  const MaybeError err =
      sendMailUsingTLS("smtp.example.com:465", auth, user_, kRecipients, "From: x\r\n\r\nx\r\n", {}, {}, systemClock());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "wrong host name");
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(testing::after(log_.lines()[0], "Error during AUTH"), "wrong host name");
  // Not even EHLO may show up at the relay, so the host names are compared before any command is
  // sent.
  EXPECT_TRUE(stack_.newTranscript().empty());
}

}  // namespace
}  // namespace tarnvale::mail
