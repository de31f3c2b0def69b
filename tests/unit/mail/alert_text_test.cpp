/*
 * Pins the text of an alert mail, from format check to finished body, with plain strings and no
 * mail server. A format has to hold two placeholders; composeSubject then cuts area and device id
 * to a byte limit, puts them in and drops line breaks. composeBody adds sender, time and an
 * optional count below the body, while cutBody shortens a long body and says how much is gone. The
 * order of cut and line break removal matters, and cuts respect UTF-8 characters.
 */
#include "mail/alert_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale::mail {
namespace {

// The search is for the two bytes "%s", with no printf escape rules: in "%%s" the match starts at
// the second percent, giving 1, and "%%s%s" gives 2. Case matters, so "%S %s" gives 1.
TEST(SubjectFormat, ExactlyTwoNonOverlappingPlaceholders) {
  struct Case {
    std::string_view format;
    int count;
    bool valid;
  };
  const Case kCases[] = {
      {"设备上线: %s下的%s未授权注册", 2, true},
      {"同步错误：%s下的%s聚合配置同步错误", 2, true},
      {"模组固件错误: %s下%s", 2, true},
      {"%s%s", 2, true},
      {"%s", 1, false},
      {"", 0, false},
      {"no placeholder", 0, false},
      {"%s %s %s", 3, false},
      {"%%s", 1, false},
      {"%%s%s", 2, true},
      {"%S %s", 1, false},
      {"%d %s", 1, false},
      {"%", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(countPlaceholders(c.format), c.count);
    EXPECT_EQ(isValidSubjectFormat(c.format), c.valid);
  }
}

// Inserted text is not scanned again: with area "%s%d%n" the device id still goes to the format's
// own second placeholder. Line breaks are dropped, not replaced, so "D7\nBcc: ..." cannot begin a
// header line of its own and stays part of the subject.
TEST(ComposeSubject, AreaThenDeviceIdAsLiteralTextOnOneLine) {
  struct Case {
    std::string_view name;
    std::string_view format, area, devId;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"boot alert", "设备上线: %s下的%s未授权注册", "local", "D7", "设备上线: local下的D7未授权注册"},
      {"push alert", "同步错误：%s下的%s聚合配置同步错误", "east", "agg-1", "同步错误：east下的agg-1聚合配置同步错误"},
      {"modem alert", "模组固件错误: %s下%s", "local", "D7", "模组固件错误: local下D7"},
      {"adjacent placeholders", "%s%s", "a", "b", "ab"},
      {"empty area and id (short topic)", "设备上线: %s下的%s未授权注册", "", "", "设备上线: 下的未授权注册"},
      {"line breaks in the topic vanish", "x %s y %s z", "are\r\na", "D7\nBcc: evil@example.com",
       "x area y D7Bcc: evil@example.com z"},
      {"a lone CR vanishes", "%s|%s", "\r", "\rid\r", "|id"},
      {"line breaks in the format vanish too", "a\r\n%s\n%s\r", "x", "y", "axy"},
      {"device text is never a format", "%s/%s", "%s%d%n", "%%s{}", "%s%d%n/%%s{}"},
      {"a percent before a placeholder stays", "%%s%s", "A", "D", "%AD"},
      {"other bytes pass unchanged", "%s:%s", "tab\there", "ü\x01", "tab\there:ü\x01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(composeSubject(c.format, c.area, c.devId), c.expected);
  }
}

TEST(ComposeSubject, AreaAndDeviceIdAreCutToTheirLimitAtACharacterBoundary) {
  struct Case {
    std::string_view name;
    std::string area, devId;
    std::string expected;
  };
  const std::string limit(kSubjectFieldLimit, 'a');
  const std::string ids(kSubjectFieldLimit, 'D');
  // "模" is three bytes: one that begins two bytes before the limit would
  // end one byte past it, and is left out whole.
  const std::string straddling = std::string(kSubjectFieldLimit - 2, 'x') + "模";
  // 197 ASCII bytes plus three make exactly 200, so the character stays. The straddling value is
  // 198 + 3 = 201 bytes and falls back to 198.
  const std::string fitting = std::string(kSubjectFieldLimit - 3, 'x') + "模";
  // The limit counts bytes as they arrive. 200 line feeds before "area" use it up, the cut drops
  // "area", and removing the line feeds then leaves an empty field.
  const Case kCases[] = {
      {"short values unchanged", "local", "D7", "local|D7"},
      {"exactly the limit", limit, ids, limit + "|" + ids},
      {"long ASCII", std::string(65535, 'a'), ids + "tail", limit + "|" + ids},
      {"a character straddling the limit", straddling, straddling + "模组",
       std::string(kSubjectFieldLimit - 2, 'x') + "|" + std::string(kSubjectFieldLimit - 2, 'x')},
      {"a character ending at the limit", fitting + "组", fitting, fitting + "|" + fitting},
      {"a four-byte character straddling the limit", std::string(kSubjectFieldLimit - 1, 'x') + "\xF0\x9F\x98\x80",
       "D7", std::string(kSubjectFieldLimit - 1, 'x') + "|D7"},
      // Line breaks are removed after the cut: they never carry a cut past it.
      {"line breaks inside the limit", std::string(kSubjectFieldLimit, '\n') + "area", "\r\nD7", "|D7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string subject = composeSubject("%s|%s", c.area, c.devId);
    EXPECT_EQ(subject, c.expected);
    // Two fields of at most 200 bytes and the "|" between them: 401 bytes at most.
    EXPECT_LE(subject.size(), 2 * kSubjectFieldLimit + 1);
  }
  // The longest built-in format with both fields full fits one SMTP line
  // ("Subject: " and CR LF included) with room to spare.
  const std::string longest =
      composeSubject("同步错误：%s下的%s聚合配置同步错误", std::string(70000, 'a'), std::string(70000, 'b'));
  EXPECT_LT(std::string("Subject: ").size() + longest.size() + 2, 998U);
  // The cases above follow the constant, so this check is what notices a changed value.
  EXPECT_EQ(kSubjectFieldLimit, 200U);
}

// The blank line is added whatever the body ends with: "a\nb\n" keeps its own line feed and is
// followed by two more. Percent signs in the body stay as they are.
TEST(ComposeBody, BodyEmptyLineSenderLineTimestamp) {
  struct Case {
    std::string_view body;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"D7", "D7\n\nFrom: tarnvale\nTimestamp: 2024-03-03 09:07:00\n"},
      {"", "\n\nFrom: tarnvale\nTimestamp: 2024-03-03 09:07:00\n"},
      {"a\nb\n", "a\nb\n\n\nFrom: tarnvale\nTimestamp: 2024-03-03 09:07:00\n"},
      {"%s %d", "%s %d\n\nFrom: tarnvale\nTimestamp: 2024-03-03 09:07:00\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(composeBody(c.body, "2024-03-03 09:07:00"), c.expected);
  }
}

TEST(ComposeBody, SuppressedCountFollowsTheTimestamp) {
  EXPECT_EQ(composeBody("D7", "2024-03-03 09:07:00", 19),
            "D7\n\nFrom: tarnvale\nTimestamp: 2024-03-03 09:07:00\nSuppressed: 19\n");
  // A count of zero adds no line, so a plain alert and one without repeats read the same.
  EXPECT_EQ(composeBody("D7", "2024-03-03 09:07:00", 0), composeBody("D7", "2024-03-03 09:07:00"));
}

TEST(CutBody, LongBodiesEndAtACharacterBoundaryWithTheCountLeftOut) {
  struct Case {
    std::string_view name;
    std::string body;
    std::size_t limit;
    std::string cut;
  };
  // 19 bytes before the filler, 5000 of filler and the closing bracket make 5020; cut at 4096,
  // that leaves 924 for the note.
  const std::string revisions = "device_revisions: [" + std::string(5000, 'R') + "]";
  const Case kCases[] = {
      {"short", "device_revisions: [A]", 4096, "device_revisions: [A]"},
      {"exactly the limit", std::string(4096, 'x'), 4096, std::string(4096, 'x')},
      {"one byte over", std::string(4097, 'x'), 4096, std::string(4096, 'x') + "\n[1 bytes left out]"},
      {"a revision list", revisions, 4096, revisions.substr(0, 4096) + "\n[924 bytes left out]"},
      // "模" is three bytes: a cut inside it keeps none of them.
      {"inside a character", "ab模组", 3, "ab\n[6 bytes left out]"},
      {"after a character", "ab模组", 5, "ab模\n[3 bytes left out]"},
      {"a four-byte character",
       "a\xF0\x9F\x98\x80"
       "b",
       4, "a\n[5 bytes left out]"},
      // Not UTF-8: at most three bytes go back.
      {"stray continuation bytes", "a" + std::string(8, '\x80'), 6, "a\x80\x80\n[6 bytes left out]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The note comes on top of the limit, so a cut body can be longer than the limit. The count
    // includes bytes given up to reach a character boundary: "ab模组" has 8 bytes, and limit 3 keeps
    // 2 and reports 6.
    EXPECT_EQ(cutBody(c.body, c.limit), c.cut);
  }
  EXPECT_EQ(kBodyLimit, 4096U);
}

}  // namespace
}  // namespace tarnvale::mail
