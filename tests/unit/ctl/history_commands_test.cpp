/*
 * Checks the history side of tarnvalectl: time arguments, the options of device history, show --at
 * and diff, and the text, JSON and diff output. Parsing goes through the same parseCtlCommand as
 * the other device commands and fills the history part of the command. The format tests need no
 * database, because they build HistoryEntry values by hand and pass them straight to the
 * formatters.
 */
#include "ctl/history_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctl/ctl_commands.h"
#include "ctl/history_format.h"

namespace tarnvale::tools {
namespace {

using Verb = CtlCommand::Verb;

// Gives "-" for an absent time, so a missing option fails the comparison with a readable value
// instead of dereferencing an empty optional.
std::string shown(const std::optional<db::TimePoint>& t) { return t ? db::formatLocalDateTime(*t) : "-"; }

TEST(HistoryCommands, TimeArguments) {
  struct Case {
    const char* text;
    bool endOfDay;
    const char* want;  // nullptr: invalid
  };
  // endOfDay matters only for a bare date: 2030-01-02 becomes 23:59:59.999 with it and
  // 00:00:00.000 without. Once a time of day is given, missing seconds are zero, so "10:20" stays
  // 10:20:00.000. February 31 is refused rather than rolled over into March.
  const Case cases[] = {
      {"2030-01-02", false, "2030-01-02 00:00:00.000"},
      {"2030-01-02", true, "2030-01-02 23:59:59.999"},
      {"2030-01-02 10:20", true, "2030-01-02 10:20:00.000"},
      {"2030-01-02T10:20:30", false, "2030-01-02 10:20:30.000"},
      {"2030-01-02 10:20:30.5", false, "2030-01-02 10:20:30.500"},
      {"2030-02-31", false, nullptr},
      {"2030-1-2", false, nullptr},
      {"yesterday", false, nullptr},
      {"", false, nullptr},
      {"2030-01-02 25:00", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseTimeArgument(c.text, c.endOfDay);
    // A null want marks text that must be refused. The value is looked at only in the other
    // branch, where there is no error.
    if (c.want == nullptr) {
      ASSERT_TRUE(t.error);
      EXPECT_EQ(t.error->text().rfind("invalid time", 0), 0U);
    } else {
      ASSERT_FALSE(t.error) << t.error->text();
      EXPECT_EQ(db::formatLocalDateTime(t.value), c.want);
    }
  }
}

TEST(HistoryCommands, Parses) {
  // A bare date is taken so that the range includes whole days: --since starts at midnight and
  // --until runs to the last millisecond of its day.
  auto h = parseCtlCommand(
      {"device", "history", "A7", "--doc", "fib", "--since", "2030-01-01", "--until", "2030-01-02", "--json"});
  ASSERT_FALSE(h.error) << h.error->text();
  EXPECT_EQ(h.value.verb, Verb::History);
  EXPECT_EQ(h.value.device.devId, "A7");
  EXPECT_EQ(h.value.history.docName, "fib.json");
  EXPECT_EQ(shown(h.value.history.since), "2030-01-01 00:00:00.000");
  EXPECT_EQ(shown(h.value.history.until), "2030-01-02 23:59:59.999");
  EXPECT_TRUE(h.value.history.json);

  auto at = parseCtlCommand({"device", "show", "A7", "--at", "2030-01-01 12:00"});
  ASSERT_FALSE(at.error);
  EXPECT_EQ(at.value.verb, Verb::Show);
  EXPECT_EQ(shown(at.value.history.at), "2030-01-01 12:00:00.000");
  // Without --at the time stays unset, which tells a plain show from one that looks into the past.
  EXPECT_FALSE(parseCtlCommand({"device", "show", "A7"}).value.history.at);

  auto diff = parseCtlCommand({"device", "diff", "A7", "nat.json", "--from", "2030-01-01", "--to", "2030-01-03"});
  ASSERT_FALSE(diff.error);
  EXPECT_EQ(diff.value.verb, Verb::Diff);
  EXPECT_EQ(diff.value.history.docName, "nat.json");
  EXPECT_EQ(shown(diff.value.history.from), "2030-01-01 00:00:00.000");
  // --to includes its whole day just as --until does, while --from starts at midnight.
  EXPECT_EQ(shown(diff.value.history.to), "2030-01-03 23:59:59.999");
}

TEST(HistoryCommands, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // An option that is valid for one history command is still refused on another, as --at is on
  // device history. "kel_md5" is not accepted as a document name.
  const Case cases[] = {
      {{"device", "history"}, "device history needs a device id"},
      {{"device", "diff", "A7"}, "device diff needs a device id and a document name"},
      {{"device", "diff", "A7", "notes"}, "unknown document \"notes\""},
      {{"device", "diff", "A7", "fib.txt"}, "unknown document \"fib.txt\""},
      {{"device", "history", "A7", "--doc", "kel_md5"}, "unknown document \"kel_md5\""},
      {{"device", "history", "A7", "--at", "2030-01-01"}, "--at does not belong to device history"},
      {{"device", "show", "A7", "--from", "2030-01-01"}, "--from does not belong to device show"},
      {{"device", "list", "--since", "2030-01-01"}, "--since does not belong to device list"},
      {{"device", "show", "A7", "--json"}, "--json belongs to device history, device show --at and device diff"},
      {{"device", "history", "A7", "--since", "last week"}, "invalid time \"last week\""},
      {{"device", "history", "A7", "--until"}, "--until needs a value"},
      {{"device", "diff", "A7", "fib.json", "extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = parseCtlCommand(c.args);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text().rfind(c.error, 0), 0U) << r.error->text();
  }
}

// Builds an entry with fixed values where the tests need no variety: the first field is 1 and the
// source is "report".
HistoryEntry entry(const char* at, const char* doc, std::optional<std::string> before, std::string after,
                   std::optional<std::string> document) {
  return HistoryEntry{1, doc, std::move(before), std::move(after), std::move(document), "report", at};
}

TEST(HistoryFormat, TableNewestFirstAndJson) {
  // The second entry has no digest before the change. The table prints that as "-", the JSON as
  // null.
  const std::vector<HistoryEntry> entries{
      entry("2030-01-02 10:00:00.000", "fib.json", "aaa", "bbb", "[2]"),
      entry("2030-01-01 10:00:00.000", "firewall.json", std::nullopt, "aaa", "[1]"),
  };
  EXPECT_EQ(formatHistory(entries),
            "CHANGED_AT               DOCUMENT       DIGEST      SOURCE\n"
            "2030-01-02 10:00:00.000  fib.json       aaa -> bbb  report\n"
            "2030-01-01 10:00:00.000  firewall.json  - -> aaa    report\n");
  const auto json = nlohmann::json::parse(historyJson("A7", entries));
  EXPECT_EQ(json["dev_id"], "A7");
  ASSERT_EQ(json["changes"].size(), 2U);
  EXPECT_EQ(json["changes"][0]["doc"], "fib.json");
  EXPECT_EQ(json["changes"][1]["digest_before"], nullptr);
}

TEST(HistoryFormat, DiffComparesJsonOneMemberPerLine) {
  // Both documents are laid out with one member or element per line before they are compared.
  // {"routes":[1,2]} becomes six lines, hence "-1,6 +1,6", and only the line with 2 against 3
  // differs.
  const DiffSide from{entry("2030-01-01 10:00:00.000", "fib.json", std::nullopt, "aaa", R"({"routes":[1,2]})"), {}};
  const auto to = entry("2030-01-02 10:00:00.000", "fib.json", "aaa", "bbb", R"({"routes":[1,3]})");
  EXPECT_EQ(documentDiff("fib.json", from, to),
            "--- fib.json\t2030-01-01 10:00:00.000 md5 aaa\n"
            "+++ fib.json\t2030-01-02 10:00:00.000 md5 bbb\n"
            "@@ -1,6 +1,6 @@\n"
            " {\n"
            "   \"routes\": [\n"
            "     1,\n"
            "-    2\n"
            "+    3\n"
            "   ]\n"
            " }\n");
  // Before the first change: empty when it had no digest before.
  const DiffSide none{std::nullopt, std::nullopt};
  EXPECT_EQ(documentDiff("nat.json", none, entry("2030-01-01 10:00:00.000", "nat.json", std::nullopt, "c", "[]")),
            "--- nat.json\t(empty before the first recorded change)\n"
            "+++ nat.json\t2030-01-01 10:00:00.000 md5 c\n"
            "@@ -0,0 +1 @@\n"
            "+[]\n");
  // Text that is not JSON is compared as it is.
  EXPECT_EQ(diffText(std::string("not json")), "not json");
  // An absent document gives empty text, so it can be diffed like any other.
  EXPECT_EQ(diffText(std::nullopt), "");
}

}  // namespace
}  // namespace tarnvale::tools
