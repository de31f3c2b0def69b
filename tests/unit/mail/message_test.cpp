/*
 * Checks the message text handed to the SMTP transfer: buildMessage writes four header lines, an
 * empty line and the body, and toCrlfLines gives the body the line ends that SMTP requires.
 * Recipients share one To line, joined with semicolons, and the subject goes out as raw UTF-8.
 * Both are plain string functions, so the tests compare whole results byte for byte.
 */
#include "mail/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvale::mail {
namespace {

TEST(BuildMessage, FourHeaderLinesEmptyLineBody) {
  struct Case {
    std::string_view name;
    std::string_view from;
    std::vector<std::string> to;
    std::string_view subject;
    std::string_view body;
    std::string_view expected;
  };
  // Headers stay in place when their value is empty, so the empty line is still what separates
  // them from the body. A body that does not end in a line break, such as "x", gets none added.
  const Case kCases[] = {
      {"three recipients joined with a semicolon",
       "alerts@example.com",
       {"noc@example.com", "ops@example.com", "oncall@example.com"},
       "disk full",
       "line one\nline two\n",
       "From: alerts@example.com\r\nTo: noc@example.com;ops@example.com;oncall@example.com\r\nSubject: disk full\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\n\r\nline one\r\nline two\r\n"},
      {"subject stays raw UTF-8",
       "alerts@example.com",
       {"noc@example.com"},
       "设备上线: local下的D7未授权注册",
       "D7\n\nFrom: tarnvale\nTimestamp: 2024-03-03 09:07:00\n",
       "From: alerts@example.com\r\nTo: noc@example.com\r\nSubject: 设备上线: local下的D7未授权注册\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\n\r\nD7\r\n\r\nFrom: tarnvale\r\nTimestamp: 2024-03-03 09:07:00\r\n"},
      {"empty sender and body",
       "",
       {"noc@example.com"},
       "s",
       "",
       "From: \r\nTo: noc@example.com\r\nSubject: s\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"},
      {"no recipients",
       "a@example.com",
       {},
       "",
       "x",
       "From: a@example.com\r\nTo: \r\nSubject: \r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nx"},
      {"a dot line is left to the data writer",
       "a@example.com",
       {"b@example.com"},
       "s",
       "before\n.\nafter\n",
       "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
       "before\r\n.\r\nafter\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildMessage(c.from, c.to, c.subject, c.body), c.expected);
  }
}

// CR LF together is one line end, while a CR without LF is one by itself: "a\r\r\n" holds two and
// becomes "a\r\n\r\n". Text that already uses CR LF comes out unchanged.
TEST(ToCrlfLines, EveryLineEndGoesOutAsCrLf) {
  struct Case {
    std::string_view body;
    std::string_view expected;
  };
  // The last case gives its lengths, 9 and 10, because a view made from the literal alone would
  // stop at the NUL.
  const Case kCases[] = {
      {"", ""},
      {"no line end", "no line end"},
      {"a\n", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
      // A bare CR is a line end too: never on the wire alone.
      {"a\rb", "a\r\nb"},
      {"a\r\r\n", "a\r\n\r\n"},
      {"x\r.\r\nMAIL FROM:<x@example.com>", "x\r\n.\r\nMAIL FROM:<x@example.com>"},
      {"\r", "\r\n"},
      {"\n\r", "\r\n\r\n"},
      {std::string_view("nul\0byte\n", 9), std::string_view("nul\0byte\r\n", 10)},
  };
  for (const auto& c : kCases) {
    // Prints the body with escapes, so that control characters can be read in a failure.
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    EXPECT_EQ(toCrlfLines(c.body), c.expected);
  }
}

}  // namespace
}  // namespace tarnvale::mail
