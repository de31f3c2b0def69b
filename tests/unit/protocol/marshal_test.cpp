/*
 * Compares the JSON text that Marshal writes for messages and bare texts, and MarshalValue for
 * generic values, with exact expected strings. Both return a value beside an optional error; the
 * marshalled helper expects success and hands on the text, while the tests for values without a
 * JSON form inspect the error themselves. The round-trip tests at the end feed the written text to
 * the decoder and compare the fields with what went in, using the QuietLog fixture to keep the
 * decoder's log lines out of the output.
 */
#include "protocol/marshal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "decode_helpers.h"
#include "protocol/unmarshal.h"

namespace tarnvale::protocol {
namespace {

// Lower case, while sampleUuid parses the same digits in upper case, so a match also shows that
// the letter case of the input is not kept.
constexpr std::string_view kUuidText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

Uuid sampleUuid() { return parseUuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8").value; }

// gtest's ASSERT macros cannot be used in a function that returns a value, hence EXPECT. The text
// after << is evaluated only when the check fails, that is, when there is an error to dereference.
std::string marshalled(const auto& payload) {
  const auto result = Marshal(payload);
  EXPECT_FALSE(result.error) << result.error->text();
  return result.value;
}

TEST(MarshalBootReply, IsOneCompactObjectInFieldOrder) {
  // The inner braces fill the shared header in the order uuid, timestamp, role, cmd, which is also
  // the order of the keys in the output.
  PNbootReply reply{{sampleUuid(), 1700000000, "tarnvale", "dev_boot"}, PNdataBootReply{1}};
  EXPECT_EQ(marshalled(reply),
            R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":1700000000,"role":"tarnvale",)"
            R"("cmd":"dev_boot","data":{"code":1}})");

  struct Case {
    std::int64_t timestamp, code;
    std::string_view cmd;
    std::string_view tail;  // from "timestamp" on
  };
  const Case kCases[] = {
      {0, 0, "agg_boot", R"("timestamp":0,"role":"tarnvale","cmd":"agg_boot","data":{"code":0}})"},
      {-1, 3, "", R"("timestamp":-1,"role":"tarnvale","cmd":"","data":{"code":3}})"},
      {INT64_MAX, INT64_MIN, "dev_boot",
       R"("timestamp":9223372036854775807,"role":"tarnvale","cmd":"dev_boot","data":{"code":-9223372036854775808}})"},
      {5, 2, "a<b>&\"c\"", R"("timestamp":5,"role":"tarnvale","cmd":"a\u003cb\u003e\u0026\"c\"","data":{"code":2}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tail);
    // The record from above is reused: uuid and role stay the same, which is why the expected text
    // can begin with a fixed uuid and each tail can name the same role.
    reply.Timestamp = c.timestamp;
    reply.Cmd = c.cmd;
    reply.Data->Code = c.code;
    EXPECT_EQ(marshalled(reply),
              std::string(R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)") + std::string(c.tail));
  }
}

TEST(MarshalBootReply, WritesEveryKeyWhenEmpty) {
  // An absent payload is written as "data":null and the key is not left out, so a reader finds the
  // same five keys in each reply.
  EXPECT_EQ(marshalled(PNbootReply{}),
            R"({"uuid":"00000000-0000-0000-0000-000000000000","timestamp":0,"role":"","cmd":"","data":null})");
}

TEST(MarshalConfigUpdate, ContentIsTheStoredTextAsAString) {
  PCconfigUpdate update;
  update.Uuid = sampleUuid();
  update.Timestamp = 1700000001;
  update.Role = "tarnvale";
  update.Cmd = "config_update";
  // Data starts out empty and would be written as null; emplace creates the payload that holds the
  // list.
  update.Data.emplace();
  update.Data->Configs.push_back({"fib.json", "{\"rule\":\"a<b && c>d\",\"sep\":\"\xe2\x80\xa8\xe2\x80\xa9\"}"});
  update.Data->Configs.push_back({"kel.json", ""});
  EXPECT_EQ(marshalled(update),
            R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":1700000001,"role":"tarnvale",)"
            R"("cmd":"config_update","data":{"configs":[)"
            R"({"name":"fib.json","content":"{\"rule\":\"a\u003cb \u0026\u0026 c\u003ed\",\"sep\":\"\u2028\u2029\"}"},)"
            R"({"name":"kel.json","content":""}]}})");
}

TEST(MarshalConfigUpdate, EmptyPartsAreNull) {
  struct Case {
    std::string name;
    PCconfigUpdate update;
    std::string_view data;  // the value of "data"
  };
  PCconfigUpdate noData;
  PCconfigUpdate noConfigs;
  // A payload that exists but has no entries gives "configs":null rather than [], one level below
  // the "data":null of the record without a payload.
  noConfigs.Data.emplace();
  PCconfigUpdate generic;
  generic.Data.emplace();
  // The object is given as b, a but expected as a, b: nlohmann::json keeps object members sorted
  // by key, so the insertion order does not reach the output.
  generic.Data->Configs = {{"", nullptr}, {"n", nlohmann::json{{"b", 1.5}, {"a", {true, "x"}}}}, {"m", 2}};
  const Case kCases[] = {
      {"no payload", noData, "null"},
      {"no configs", noConfigs, R"({"configs":null})"},
      {"content of other kinds", generic,
       R"({"configs":[{"name":"","content":null},{"name":"n","content":{"a":[true,"x"],"b":1.5}},)"
       R"({"name":"m","content":2}]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marshalled(c.update),
              R"({"uuid":"00000000-0000-0000-0000-000000000000","timestamp":0,"role":"","cmd":"","data":)" +
                  std::string(c.data) + "}");
  }
}

TEST(MarshalConfigUpdate, ContentWithoutJsonFormIsAnError) {
  PCconfigUpdate update;
  update.Data.emplace();
  // The first entry and the 1.0 can be written before the NaN is reached. The empty value expected
  // below shows that no partial text is returned with the error.
  update.Data->Configs = {{"a", "ok"}, {"b", {1.0, std::nan("")}}};
  const auto result = Marshal(update);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text(), "json: unsupported value: NaN");
  EXPECT_EQ(result.value, "");
}

// The policy file push: a bare text as one JSON string.
TEST(MarshalText, EscapesExactly) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text 123 {}[]:,", R"("plain text 123 {}[]:,")"},
      {R"({"a":"b"})", R"("{\"a\":\"b\"}")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\x7f/'", "\"\x7f/'\""},
      // Line and paragraph separators escaped; other non-ASCII text unchanged.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\"\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      // Each byte that is not valid UTF-8 becomes U+FFFD.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf8\x88\x80\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x80\xa8\xe2\x80", "\"\\u2028\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(marshalled(c.text), c.json);
  }
  // The rows above pass string_view; a std::string must be written the same way.
  EXPECT_EQ(marshalled(std::string("std::string")), R"("std::string")");
}

TEST(MarshalValue, WritesGenericValuesCompactly) {
  struct Case {
    nlohmann::json value;
    std::string_view json;
  };
  // The largest uint64 keeps all its digits, so it cannot have gone through a double. For doubles
  // the digits are the fewest that read back as the same value, padded with zeros:
  // 12345678901234567890.0 becomes 12345678901234567000. A negative exponent has no leading zero,
  // as in 1e-7.
  const Case kCases[] = {
      {nullptr, "null"},
      {true, "true"},
      {"<x>", R"("\u003cx\u003e")"},
      {nlohmann::json::object(), "{}"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json{{"z", 1},
                      {"a", nlohmann::json::array({nlohmann::json::object(), nlohmann::json::array()})},
                      {"\xc3\xa9", nullptr},
                      {"<", "&"}},
       R"({"\u003c":"\u0026","a":[{},[]],"z":1,"é":null})"},
      {-5, "-5"},
      {18446744073709551615u, "18446744073709551615"},
      // Doubles: shortest form, the exponent form below 1e-6 and from 1e21 on.
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    const auto result = MarshalValue(c.value);
    // The text is only meaningful without an error, so a failure ends the test at this row.
    ASSERT_FALSE(result.error) << result.error->text();
    EXPECT_EQ(result.value, c.json);
  }
}

TEST(MarshalValue, ValuesWithoutJsonForm) {
  struct Case {
    nlohmann::json value;
    std::string_view error;
  };
  // The third row hides -Inf in an array inside an object: an unsupported value must be found at
  // depth, not only at the top.
  const Case kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {nlohmann::json{{"a", {1, -std::numeric_limits<double>::infinity()}}}, "json: unsupported value: -Inf"},
      {nlohmann::json::binary({1, 2}), "json: unsupported type: binary"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    const auto result = MarshalValue(c.value);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text(), c.error);
  }
}

using MarshalRoundTrip = QuietLog;

// What the service writes, a device's decoder reads back unchanged.
TEST_F(MarshalRoundTrip, ConfigUpdateDecodesToTheSameDocuments) {
  const std::string_view kTexts[] = {
      "",
      R"({"a":[1,2,{"b":"c\"d"}]})",
      "line\nbreak\r\ttab \\ slash / <>&",
      std::string_view("\0\x01\x1f\x7f", 4),
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd",
  };
  PCconfigUpdate update;
  update.Uuid = sampleUuid();
  update.Timestamp = 42;
  update.Role = "tarnvale";
  update.Cmd = "config_update";
  update.Data.emplace();
  // Each text serves as name and as content, so the plain string field and the generic value are
  // both put through the same characters.
  for (const auto text : kTexts) update.Data->Configs.push_back({std::string(text), std::string(text)});

  const auto config = decoded<PRconfig>(marshalled(update));
  EXPECT_EQ(config.Uuid.toString(), kUuidText);
  EXPECT_EQ(config.Timestamp, 42);
  EXPECT_EQ(config.Role, "tarnvale");
  EXPECT_EQ(config.Cmd, "config_update");
  ASSERT_TRUE(config.Data);
  ASSERT_EQ(config.Data->Configs.size(), std::size(kTexts));
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    SCOPED_TRACE(kTexts[i]);
    EXPECT_EQ(config.Data->Configs[i].Name, kTexts[i]);
    // Content must come back as a string, even for the row that is itself valid JSON; a parsed
    // object would not compare equal.
    EXPECT_EQ(config.Data->Configs[i].Content, std::string(kTexts[i]));
  }
}

TEST_F(MarshalRoundTrip, TextDecodesToTheSameString) {
  const std::string_view kTexts[] = {"", "<a href=\"x\">&</a>", "\xe2\x80\xa8", std::string_view("\0", 1)};
  for (const auto text : kTexts) {
    SCOPED_TRACE(text);
    // The marshalled text already carries its quotes, so it is spliced in directly as an array
    // element.
    const auto modem = decoded<PMNnetworkModemRevision>(R"({"data":{"revisions":[)" + marshalled(text) + "]}}");
    ASSERT_TRUE(modem.Data);
    ASSERT_EQ(modem.Data->Revisions.size(), 1u);
    EXPECT_EQ(modem.Data->Revisions[0], text);
  }
}

}  // namespace
}  // namespace tarnvale::protocol
