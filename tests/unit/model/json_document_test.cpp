/*
 * Checks which database values a JsonDocument accepts: text and bytes go in byte for byte, null
 * empties it, and other kinds are an error.
 */
#include "model/json_document.h"

#include <gtest/gtest.h>

namespace tarnvale::model {
namespace {

using Kind = db::Value::Kind;

TEST(JsonDocument, ScanTakesTextAndBytesAsTheyAreAndNullAsEmpty) {
  struct Case {
    Kind kind;
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {Kind::Text, R"({ "a" : 1 })", R"({ "a" : 1 })"},  // never parsed or normalised
      {Kind::Text, "not json at all", "not json at all"},
      {Kind::Bytes, std::string("\x00\xff\x01", 3), std::string("\x00\xff\x01", 3)},
      {Kind::Text, "", ""},
      {Kind::Null, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Starts with text in place, so the empty and null cases prove that Scan replaces it.
    JsonDocument doc("previous");
    EXPECT_FALSE(doc.Scan({c.kind, c.data}));
    EXPECT_EQ(doc.text(), c.text);
  }
}

TEST(JsonDocument, ScanRefusesEveryOtherKindAndKeepsItsText) {
  for (const auto kind : {Kind::Integer, Kind::Real, Kind::Decimal, Kind::Time, Kind::Other}) {
    SCOPED_TRACE(db::kindName(kind));
    JsonDocument doc("previous");
    const auto err = doc.Scan({kind, "12"});
    ASSERT_TRUE(err);
    // A wrong kind must not look like a missing row to callers that test for that.
    EXPECT_FALSE(err->isNotFound());
    // A refused value leaves the document as it was.
    EXPECT_EQ(doc.text(), "previous");
  }
}

}  // namespace
}  // namespace tarnvale::model
