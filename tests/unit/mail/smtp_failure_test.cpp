/*
 * Checks how a failed mail transfer is explained. noteReplyLine reads the server's reply lines
 * into an ExchangeProgress, failedStep combines that with libcurl's result code to name the step
 * that failed, and curlErrorText makes the readable message. The progress is needed because one
 * code can stand for several steps.
 */
#include "mail/smtp_failure.h"

#include <gtest/gtest.h>

namespace tarnvale::mail {
namespace {

// CURLE_OPERATION_TIMEDOUT appears three times: without progress it is Connect, with a connection
// but no reply Greeting, and after a 220 greeting Exchange. A first reply of 554 is still a
// Greeting failure although a reply came. CURLE_LOGIN_DENIED is Auth in both of its cases.
TEST(FailedStep, ToldApartByHowFarTheExchangeGot) {
  struct Case {
    std::string_view name;
    CURLcode code;
    ExchangeProgress progress;
    FailedStep expected;
  };
  const Case kCases[] = {
      {"unknown host", CURLE_COULDNT_RESOLVE_HOST, {}, FailedStep::Connect},
      {"connection refused", CURLE_COULDNT_CONNECT, {}, FailedStep::Connect},
      {"untrusted certificate", CURLE_PEER_FAILED_VERIFICATION, {}, FailedStep::Connect},
      {"handshake failure", CURLE_SSL_CONNECT_ERROR, {}, FailedStep::Connect},
      {"time-out before the handshake ended", CURLE_OPERATION_TIMEDOUT, {}, FailedStep::Connect},
      {"no greeting in time", CURLE_OPERATION_TIMEDOUT, {true, 0, 0}, FailedStep::Greeting},
      {"closed before the greeting", CURLE_GOT_NOTHING, {true, 0, 0}, FailedStep::Greeting},
      {"greeting 554", CURLE_WEIRD_SERVER_REPLY, {true, 1, 554}, FailedStep::Greeting},
      {"greeting fine, EHLO unanswered", CURLE_OPERATION_TIMEDOUT, {true, 1, 220}, FailedStep::Exchange},
      {"EHLO and HELO refused", CURLE_REMOTE_ACCESS_DENIED, {true, 3, 220}, FailedStep::Exchange},
      {"password refused", CURLE_LOGIN_DENIED, {true, 3, 220}, FailedStep::Auth},
      {"no PLAIN among the mechanisms", CURLE_LOGIN_DENIED, {true, 2, 220}, FailedStep::Auth},
      {"recipient refused", CURLE_SEND_ERROR, {true, 6, 220}, FailedStep::Exchange},
      {"data refused", CURLE_WEIRD_SERVER_REPLY, {true, 8, 220}, FailedStep::Exchange},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failedStep(c.code, c.progress), c.expected);
  }
}

// A reply counts at its last line, where no hyphen follows the code. The three "250" lines are one
// reply, a bare "235" is complete, and the two lines without a three-digit code are ignored, which
// makes 3.
TEST(NoteReplyLine, CountsCompleteRepliesAndKeepsTheGreetingCode) {
  ExchangeProgress p;
  for (std::string_view line : {"220 smtp.example.com ESMTP\r\n", "250-smtp.example.com\r\n", "250-SIZE 33554432\r\n",
                                "250 HELP\r\n", "235\r\n", "not a reply\r\n", "25\r\n"}) {
    noteReplyLine(line, p);
  }
  EXPECT_EQ(p.replies, 3);
  EXPECT_EQ(p.firstReplyCode, 220);

  ExchangeProgress refused;
  noteReplyLine("554 go away\r\n", refused);
  EXPECT_EQ(refused.replies, 1);
  EXPECT_EQ(refused.firstReplyCode, 554);
}

// The detail follows a colon, unless it is empty or repeats the library's text. Its trailing line
// feed is dropped so the message stays on one line.
TEST(CurlErrorText, LibraryTextThenDetail) {
  struct Case {
    CURLcode code;
    std::string_view detail;
    std::string_view expected;
  };
  const Case kCases[] = {
      {CURLE_LOGIN_DENIED, "Authentication failed: 535", "Login denied: Authentication failed: 535"},
      {CURLE_COULDNT_CONNECT, "", "Couldn't connect to server"},
      {CURLE_COULDNT_CONNECT, "Couldn't connect to server", "Couldn't connect to server"},
      {CURLE_SEND_ERROR, "RCPT failed: 550\n", "Failed sending data to the peer: RCPT failed: 550"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(curlErrorText(c.code, c.detail), c.expected);
  }
}

}  // namespace
}  // namespace tarnvale::mail
