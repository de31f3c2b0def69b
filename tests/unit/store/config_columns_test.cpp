/*
 * Checks how named documents become writes to the devices table: documentWrites maps each name to
 * a column index and its content to text or NULL, and the SQL builders turn such indexes into an
 * UPDATE. The index ties the two together, so 0 must mean kel and 4 fib on both sides.
 */
#include "store/config_columns.h"

#include <gtest/gtest.h>

#include "store/exact_id.h"

namespace tarnvale::store {
namespace {

using nlohmann::json;

TEST(ConfigColumns, ContentBecomesColumnText) {
  struct Case {
    std::string name;
    json content;
    std::size_t column;
    db::Param value;
  };
  // A JSON string is stored as its own characters, without quotes; other values are serialized.
  // Null becomes SQL NULL while an empty string stays empty text, so the column keeps the two
  // apart.
  const Case cases[] = {
      {"kel.json", json(R"({ "a" : 1 })"), 0, R"({ "a" : 1 })"},  // text is written as it is
      {"kelmdm.json", json::parse(R"({"b": [1, 2.5, "x\u00e9"]})"), 1, "{\"b\":[1,2.5,\"x\xc3\xa9\"]}"},
      {"kelnet.json", json::array(), 2, "[]"},
      {"keldev.json", json(-3), 3, "-3"},
      {"fib.json", json(false), 4, "false"},
      {"nat.json", json(nullptr), 5, std::nullopt},
      {"firewall.json", json(""), 6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto writes = documentWrites({{c.name, c.content}});
    ASSERT_FALSE(writes.error);
    ASSERT_EQ(writes.value.size(), 1u);
    EXPECT_EQ(writes.value.begin()->first, c.column);
    EXPECT_EQ(writes.value.begin()->second, c.value);
  }
}

TEST(ConfigColumns, NamesWithoutADocumentStemAreSkipped) {
  // Unknown names are dropped without an error. The last one would alter the statement if names
  // were ever pasted into it.
  const auto writes = documentWrites({{"notes", json("x")},
                                      {"kel_md5", json("x")},
                                      {"", json("x")},
                                      {"apply_from", json("x")},
                                      {"fib` = NULL, `kel", json("x")}});
  ASSERT_FALSE(writes.error);
  EXPECT_TRUE(writes.value.empty());
}

TEST(ConfigColumns, LastNameOfAStemWins) {
  // All three names share the stem fib and so aim at column 4, where 3 replaces 1 and 2. The last
  // name here is also last in sorted order.
  const auto writes = documentWrites({{"fib", json("1")}, {"fib.json", json("2")}, {"fib.x", json("3")}});
  ASSERT_FALSE(writes.error);
  ASSERT_EQ(writes.value.size(), 1u);
  EXPECT_EQ(writes.value.at(4), "3");
}

TEST(ConfigColumns, NonTextContentIsStoredAsCompactJson) {
  json bad = json::object();
  bad["k"] = std::string("\xff<");  // not UTF-8: replaced, as on the wire
  const auto writes = documentWrites(
      {{"kel.json", bad}, {"fib.json", json::parse(R"({"a":[1.0,2.5,true,null]})")}, {"nat.json", json(3.0)}});
  ASSERT_FALSE(writes.error);
  // The byte ff becomes U+FFFD, which is ef bf bd in UTF-8, and `<` is escaped.
  EXPECT_EQ(writes.value.at(0), "{\"k\":\"\xef\xbf\xbd\\u003c\"}");
  EXPECT_EQ(writes.value.at(4), R"({"a":[1,2.5,true,null]})");
  // A whole number loses its fraction: 3.0 is written as 3.
  EXPECT_EQ(writes.value.at(5), "3");
}

TEST(ConfigColumns, StatementsNameOnlyFixedColumns) {
  // Column 4 is to become NULL and still gets a placeholder: the text depends on the columns, not
  // their values.
  EXPECT_EQ(updateDocumentsSql({{0, "a"}, {4, std::nullopt}}),
            "UPDATE devices SET `kel` = ?, `fib` = ? WHERE " + exactId("dev_id"));
  EXPECT_EQ(updateDigestsSql(),
            "UPDATE devices SET `kel_md5` = ?, `kelmdm_md5` = ?, `kelnet_md5` = ?, `keldev_md5` = ?, `fib_md5` = ?, "
            "`nat_md5` = ?, `firewall_md5` = ? WHERE " +
                exactId("dev_id"));
}

}  // namespace
}  // namespace tarnvale::store
