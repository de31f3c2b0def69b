/*
 * Follows a Device through its two loading steps. Scan copies a row into the fields by column name
 * and reports a value of the wrong kind as an error. AfterFind then builds the Configs and
 * ConfigMd5s maps from those fields, keyed by document name, so it has to run after Scan.
 */
#include "model/device.h"

#include <gtest/gtest.h>

#include "model/documents.h"

namespace tarnvale::model {
namespace {

using Kind = db::Value::Kind;

db::Column text(std::string name, std::string value) { return {std::move(name), {Kind::Text, std::move(value)}}; }
db::Column null(std::string name) { return {std::move(name), {Kind::Null, ""}}; }

TEST(Device, ScanFillsFieldsByColumnNameAndIgnoresOthers) {
  const db::Row row{
      {"id", {Kind::Integer, "42"}},
      text("zz_unknown", "x"),
      text("dev_id", "D-1"),
      text("apply_from", "cloud"),
      text("s_name", "name"),
      text("s_role", "aggserv"),
      text("fib", "[1]"),
      text("fib_md5", "abc"),
      text("notes", "n"),
      null("kel"),
      {"other", {Kind::Integer, "5"}},
  };
  Device d;
  ASSERT_FALSE(d.Scan(row));
  EXPECT_EQ(d.ID, 42u);
  EXPECT_EQ(d.DevId, "D-1");
  EXPECT_EQ(d.ApplyFrom, "cloud");
  EXPECT_EQ(d.Name, "name");
  EXPECT_EQ(d.Role, "aggserv");
  EXPECT_EQ(d.Fib.text(), "[1]");
  EXPECT_EQ(d.FibMd5, "abc");
  EXPECT_EQ(d.Notes, "n");
  EXPECT_TRUE(d.Kel.empty());
  EXPECT_TRUE(d.Configs.empty());  // views come from the hook, not from Scan
}

// The error text has to name the column, since a row holds several documents and the kind alone
// would not tell which one was wrong.
TEST(Device, ScanFailsOnADocumentColumnOfAnotherKind) {
  Device d;
  const auto err = d.Scan({text("dev_id", "D"), {"nat", {Kind::Integer, "3"}}});
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("nat"), std::string::npos) << err->text();
}

TEST(Device, ScanFailsOnAnIdThatIsNotAnUnsignedInteger) {
  // Both the kind and the digits count: a negative number, a text that looks like a number and an
  // integer without digits are all refused.
  for (const auto& value : {db::Value{Kind::Integer, "-1"}, db::Value{Kind::Text, "7"}, db::Value{Kind::Integer, ""}}) {
    SCOPED_TRACE(value.data);
    Device d;
    EXPECT_TRUE(d.Scan({{"id", value}}));
  }
}

TEST(Device, AfterFindBuildsSevenEntriesInEachView) {
  Device d;
  // Each field gets its own value, so a document or digest filed under the wrong name shows up in
  // the map comparison.
  ASSERT_FALSE(d.Scan({text("kel", "K"), text("kelmdm", "KM"), text("kelnet", "KN"), text("keldev", "KD"),
                       text("fib", "F"), text("nat", "N"), text("firewall", "FW"), text("kel_md5", "1"),
                       text("kelmdm_md5", "2"), text("kelnet_md5", "3"), text("keldev_md5", "4"), text("fib_md5", "5"),
                       text("nat_md5", "6"), text("firewall_md5", "7")}));
  ASSERT_FALSE(d.AfterFind());
  const std::map<std::string, std::string> configs{{"kel.json", "K"},      {"kelmdm.json", "KM"}, {"kelnet.json", "KN"},
                                                   {"keldev.json", "KD"},  {"fib.json", "F"},     {"nat.json", "N"},
                                                   {"firewall.json", "FW"}};
  const std::map<std::string, std::string> md5s{{"kel.json", "1"},     {"kelmdm.json", "2"}, {"kelnet.json", "3"},
                                                {"keldev.json", "4"},  {"fib.json", "5"},    {"nat.json", "6"},
                                                {"firewall.json", "7"}};
  EXPECT_EQ(d.Configs, configs);
  EXPECT_EQ(d.ConfigMd5s, md5s);
}

// A query may select only some columns. The views still hold all seven names, so a lookup by
// document name finds an entry, with empty text for what was not read.
TEST(Device, AfterFindOnAPartialReadHasEveryNameWithEmptyText) {
  Device d;
  ASSERT_FALSE(d.Scan({text("dev_id", "D"), text("apply_from", "local")}));
  // The stale key is not a document name; the size of 7 below proves that it was removed and not
  // merely joined by the others.
  d.Configs = {{"stale", "x"}};  // rebuilt from scratch
  ASSERT_FALSE(d.AfterFind());
  ASSERT_EQ(d.Configs.size(), 7u);
  ASSERT_EQ(d.ConfigMd5s.size(), 7u);
  for (const auto name : kDocumentNames) {
    EXPECT_EQ(d.Configs.at(std::string(name)), "");
    EXPECT_EQ(d.ConfigMd5s.at(std::string(name)), "");
  }
}

}  // namespace
}  // namespace tarnvale::model
