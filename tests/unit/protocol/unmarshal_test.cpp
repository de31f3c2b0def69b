/*
 * Pins down what Unmarshal accepts, what it stores and what error text it gives for the five
 * message records. Success tests go through decoded, which expects no error and returns the
 * record; failure tests go through decodeError, which returns the text. The rules shared by all
 * messages are tried on PNboot with large tables, and shorter tests cover the digest lists, modem
 * revisions and generic content of the other records. The fixture keeps the decoder's log lines
 * quiet while this runs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decode_helpers.h"
#include "protocol/unmarshal.h"

namespace tarnvale::protocol {
namespace {

using UnmarshalTest = QuietLog;

// The form toString gives back. Payloads send the same UUID in upper case, without dashes, in
// braces or with a urn prefix, and all of them must come out like this.
constexpr std::string_view kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST_F(UnmarshalTest, DecodesABootNotification) {
  const auto boot = decoded<PNboot>(
      R"({"uuid":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","timestamp":1700000000,"role":"device","cmd":"dev_boot",)"
      R"("data":{"id":"SN-1","sw_versions":[{"name":"os","version":"2.4.1"},{"name":"modem","version":"M1"}]}})");
  EXPECT_EQ(boot.Uuid.toString(), kUuid);
  EXPECT_EQ(boot.Timestamp, 1700000000);
  EXPECT_EQ(boot.Role, "device");
  EXPECT_EQ(boot.Cmd, "dev_boot");
  // The lines below read through Data, so an empty one has to end the test here. The same holds
  // for the list size before the entries are indexed.
  ASSERT_TRUE(boot.Data);
  EXPECT_EQ(boot.Data->ID, "SN-1");
  ASSERT_EQ(boot.Data->SoftwareVersions.size(), 2u);
  EXPECT_EQ(boot.Data->SoftwareVersions[0].Name, "os");
  EXPECT_EQ(boot.Data->SoftwareVersions[0].Version, "2.4.1");
  EXPECT_EQ(boot.Data->SoftwareVersions[1].Name, "modem");
  EXPECT_EQ(boot.Data->SoftwareVersions[1].Version, "M1");
}

// What decodes without error, and the header and payload it gives.
TEST_F(UnmarshalTest, HeaderAndPayloadRules) {
  // The defaults describe an empty record, and a row names only what differs from it. Fields a row
  // leaves out are still compared, so a value that ends up in the wrong field is noticed.
  struct Case {
    std::string_view payload;
    std::string_view uuid = "00000000-0000-0000-0000-000000000000";
    std::int64_t timestamp = 0;
    std::string_view role = "";
    std::string_view cmd = "";
    bool hasData = false;
    std::string_view id = "";
  };
  const Case kCases[] = {
      // null and empty objects, white space around the value.
      {.payload = "null"},
      {.payload = " \t\r\n null \n"},
      {.payload = "{}"},
      {.payload = " \n{ }\t"},
      // "uuid": every form, or null, or absent.
      {.payload = R"({"uuid":"6ba7b8109dad11d180b400c04fd430c8"})", .uuid = kUuid},
      {.payload = R"({"uuid":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"})", .uuid = kUuid},
      {.payload = R"({"uuid":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", .uuid = kUuid},
      {.payload = R"({"uuid":"urn:uuid:6ba7b8109dad11d180b400c04fd430c8"})", .uuid = kUuid},
      {.payload = R"({"uuid":null,"cmd":"dev_boot"})", .cmd = "dev_boot"},
      // "timestamp": integers across the whole int64 range; null leaves it.
      {.payload = R"({"timestamp":-9223372036854775808})", .timestamp = INT64_MIN},
      {.payload = R"({"timestamp":9223372036854775807})", .timestamp = INT64_MAX},
      {.payload = R"({"timestamp":-0})"},
      {.payload = R"({"timestamp":null})"},
      // Texts: strings, with escapes resolved; null leaves them empty.
      {.payload = R"({"role":null,"cmd":null})"},
      {.payload = R"({"role":"","cmd":"a\"b\\c\/d\b\f\n\r\t"})", .cmd = "a\"b\\c/d\b\f\n\r\t"},
      {.payload = R"({"cmd":"\u00e9\u20ac\ud83d\ude00\u0000x"})",
       .cmd = std::string_view("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0x", 11)},
      // Unpaired surrogate escapes become U+FFFD.
      {.payload = R"({"cmd":"\ud800x"})", .cmd = "\xef\xbf\xbdx"},
      {.payload = R"({"cmd":"\udc00\ud800"})", .cmd = "\xef\xbf\xbd\xef\xbf\xbd"},
      {.payload = R"({"cmd":"\ud800\ud800\udc00"})", .cmd = "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {.payload = R"({"cmd":"\ud800\u0041"})",
       .cmd = "\xef\xbf\xbd"
              "A"},
      // Bytes that are not valid UTF-8 become U+FFFD, one per byte; valid
      // sequences stay.
      {.payload = "{\"cmd\":\"a\xff"
                  "b\"}",
       .cmd = "a\xef\xbf\xbd"
              "b"},
      {.payload = "{\"cmd\":\"\xe2\x82x\"}", .cmd = "\xef\xbf\xbd\xef\xbf\xbdx"},
      {.payload = "{\"cmd\":\"\xc0\xaf\"}", .cmd = "\xef\xbf\xbd\xef\xbf\xbd"},
      {.payload = "{\"cmd\":\"\xed\xa0\x80\"}", .cmd = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {.payload = "{\"cmd\":\"\xf4\x90\x80\x80\"}", .cmd = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {.payload = "{\"cmd\":\"\xf0\x9f\x98\x80\xc3\xa9\x7f\"}", .cmd = "\xf0\x9f\x98\x80\xc3\xa9\x7f"},
      // Keys: exact, else without regard to letter case; escaped keys count
      // as what they decode to; unknown keys are skipped with their values.
      {.payload = R"({"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","TimeStamp":5,"ROLE":"r","Cmd":"c","Data":{}})",
       .uuid = kUuid,
       .timestamp = 5,
       .role = "r",
       .cmd = "c",
       .hasData = true},
      {.payload = R"({"\u0063md":"c","DATA":{"Id":"i"}})", .cmd = "c", .hasData = true, .id = "i"},
      {.payload = "{\"time\xc5\xbftamp\":7}", .timestamp = 7},  // U+017F folds to 's'
      {.payload = R"({"cmdx":"c","xcmd":1,"c md":[],"":null,"head":{"cmd":"inner","data":{}}})"},
      {.payload = R"({"x":{"y":[1,2.5e-3,{"z":null}],"w":"\"}"},"cmd":"c","y":[[[]]],"z":true})", .cmd = "c"},
      // A repeated key: the later value wins, whichever spelling selects it.
      {.payload = R"({"cmd":"a","CMD":"b"})", .cmd = "b"},
      {.payload = R"({"CMD":"b","cmd":"a"})", .cmd = "a"},
      {.payload = R"({"cmd":"a","cmd":null})", .cmd = "a"},
      {.payload = R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","uuid":null})", .uuid = kUuid},
      // "data": absent or null leaves the reference empty; {} gives an empty payload.
      {.payload = R"({"cmd":"dev_boot","data":null})", .cmd = "dev_boot"},
      {.payload = R"({"data":{}})", .hasData = true},
      {.payload = R"({"data":{"id":null,"sw_versions":null}})", .hasData = true},
      {.payload = R"({"data":{"id":"a"},"data":null})"},
      {.payload = R"({"data":{"id":"a"},"data":{}})", .hasData = true, .id = "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    // Each row gets a fresh record, so whatever the payload does not set shows the default and
    // nothing carries over from the row before.
    const auto boot = decoded<PNboot>(c.payload);
    EXPECT_EQ(boot.Uuid.toString(), c.uuid);
    EXPECT_EQ(boot.Timestamp, c.timestamp);
    EXPECT_EQ(boot.Role, c.role);
    EXPECT_EQ(boot.Cmd, c.cmd);
    // Checked apart from the id, because an empty payload and an absent one are different results
    // that both have no id to show.
    EXPECT_EQ(boot.Data.has_value(), c.hasData);
    if (boot.Data) {
      EXPECT_EQ(boot.Data->ID, c.id);
    }
  }
}

TEST_F(UnmarshalTest, DataGivesAnEmptyPayloadForEveryRecord) {
  // Four ways of having no payload, one per record: the key is absent, its value is null, the
  // message is null, or the message is an empty object.
  EXPECT_FALSE(decoded<PRconfig>(R"({"cmd":"config"})").Data);
  EXPECT_FALSE(decoded<PNconfigMd5>(R"({"data":null})").Data);
  EXPECT_FALSE(decoded<PRconfigMd5>("null").Data);
  EXPECT_FALSE(decoded<PMNnetworkModemRevision>("{}").Data);

  // From here on the payload exists. A list that is absent, null or [] is empty in the same way,
  // and the last case also spells its key in upper case.
  const auto config = decoded<PRconfig>(R"({"data":{}})");
  ASSERT_TRUE(config.Data);
  EXPECT_TRUE(config.Data->Configs.empty());
  const auto notify = decoded<PNconfigMd5>(R"({"data":{"cfgmd5s":null}})");
  ASSERT_TRUE(notify.Data);
  EXPECT_TRUE(notify.Data->CfgMd5s.empty());
  const auto report = decoded<PRconfigMd5>(R"({"data":{"cfgmd5s":[]}})");
  ASSERT_TRUE(report.Data);
  EXPECT_TRUE(report.Data->CfgMd5s.empty());
  const auto modem = decoded<PMNnetworkModemRevision>(R"({"data":{"REVISIONS":null}})");
  ASSERT_TRUE(modem.Data);
  EXPECT_TRUE(modem.Data->Revisions.empty());
}

TEST_F(UnmarshalTest, DecodesDigestLists) {
  // The entries vary on purpose: other key spellings, a missing digest, a null and an empty
  // object. The last two still take up a place in the list.
  const std::string payload =
      R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":1,"role":"device","cmd":"config_md5",)"
      R"("data":{"cfgmd5s":[{"name":"kel.json","md5":"0cc175b9c0f1b6a831c399e269772661"},)"
      R"({"NAME":"fib.json","Md5":"ABC"},{"name":"nat.json"},null,{}]}})";
  // The two digest records hold the same type of list, so one payload and one set of checks serve
  // both.
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    // The decoded record is a temporary that ends with this statement, so the list has to be held
    // in a vector of its own. If Data were empty, value() would throw and fail the test.
    const std::vector<CfgMd5> list = kind == 0 ? decoded<PNconfigMd5>(payload).Data.value().CfgMd5s
                                               : decoded<PRconfigMd5>(payload).Data.value().CfgMd5s;
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].Name, "kel.json");
    EXPECT_EQ(list[0].Md5, "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(list[1].Name, "fib.json");
    EXPECT_EQ(list[1].Md5, "ABC");  // kept exactly as sent
    EXPECT_EQ(list[2].Name, "nat.json");
    EXPECT_EQ(list[2].Md5, "");
    EXPECT_EQ(list[3].Name, "");  // null element: an empty entry
    EXPECT_EQ(list[4].Name, "");
  }
}

TEST_F(UnmarshalTest, DecodesModemRevisions) {
  const auto modem = decoded<PMNnetworkModemRevision>(
      R"({"cmd":"network_modem_revision","data":{"revisions":["EC25EFAR06A08M4G","",null,"\u0041"]}})");
  ASSERT_TRUE(modem.Data);
  EXPECT_EQ(modem.Cmd, "network_modem_revision");
  EXPECT_EQ(modem.Data->Revisions, (std::vector<std::string>{"EC25EFAR06A08M4G", "", "", "A"}));
}

TEST_F(UnmarshalTest, DecodesContentAsAGenericValue) {
  struct Case {
    // Raw JSON text, spliced into the message as it stands; a string row therefore carries its own
    // quotes.
    std::string_view content;
    nlohmann::json expected;
  };
  // Content is kept in the kind it was sent in, and a string that holds JSON stays a string. For
  // the repeated key "k" the later value 2 wins. 1e-400 is too small for a double and gives 0,
  // while 4.9e-324, the smallest double above zero, survives.
  const Case kCases[] = {
      {R"("{\"a\":1}")", "{\"a\":1}"},
      {R"("")", ""},
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {R"({"b":[1,"x",null],"a":{"c":false}})", nlohmann::json{{"a", {{"c", false}}}, {"b", {1.0, "x", nullptr}}}},
      {"[]", nlohmann::json::array()},
      {"{}", nlohmann::json::object()},
      {R"({"k":1,"k":2})", nlohmann::json{{"k", 2.0}}},
      // Numbers become doubles, whatever their form; underflow gives zero.
      {"1", 1.0},
      {"-0", -0.0},
      {"1.5e2", 150.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    // Doubled braces are fmt's way of writing one brace; only the single {} after "content": takes
    // the row's text.
    const auto config = decoded<PRconfig>(
        fmt::format(R"({{"cmd":"config","data":{{"configs":[{{"name":"kel.json","content":{}}}]}}}})", c.content));
    ASSERT_TRUE(config.Data);
    ASSERT_EQ(config.Data->Configs.size(), 1u);
    EXPECT_EQ(config.Data->Configs[0].Name, "kel.json");
    const nlohmann::json& content = config.Data->Configs[0].Content;
    // nlohmann::json compares numbers by value, so an integer 1 would equal 1.0 and -0.0 would
    // equal 0.0. The two checks below are there to tell these apart.
    EXPECT_EQ(content, c.expected);
    if (c.expected.is_number()) {
      EXPECT_TRUE(content.is_number_float());
      // Only this line separates "-0" from "0". The guard above is needed because get<double>
      // throws for a value that is not a number.
      EXPECT_EQ(std::signbit(content.get<double>()), std::signbit(c.expected.get<double>()));
    }
  }
}

TEST_F(UnmarshalTest, ContentKeepsStructureAndSanitisesText) {
  const auto config = decoded<PRconfig>(
      "{\"data\":{\"configs\":[{\"name\":\"a\",\"content\":{\"k\\u00e9\":[\"\xff\",{\"\":\"\\ud800\"}]}},"
      "{\"content\":\"x\",\"name\":\"b\"}]}}");
  ASSERT_TRUE(config.Data);
  ASSERT_EQ(config.Data->Configs.size(), 2u);
  const nlohmann::json expected = {{"k\xc3\xa9", nlohmann::json::array({"\xef\xbf\xbd", {{"", "\xef\xbf\xbd"}}})}};
  EXPECT_EQ(config.Data->Configs[0].Content, expected);
  // The second entry sends "content" before "name"; the order of the members must not matter.
  EXPECT_EQ(config.Data->Configs[1].Name, "b");
  EXPECT_EQ(config.Data->Configs[1].Content, "x");
}

// A repeated list key decodes into the entries already there.
TEST_F(UnmarshalTest, RepeatedListKeyDecodesIntoExistingEntries) {
  const auto report =
      decoded<PRconfigMd5>(R"({"data":{"cfgmd5s":[{"name":"a","md5":"1"},{"name":"b"}],"cfgmd5s":[{"md5":"2"}]}})");
  ASSERT_TRUE(report.Data);
  // The second list has one element, so the entry "b" from the first list is gone. Element 0 is
  // decoded over the old entry 0: "md5" goes from "1" to "2", and "name", which the second list
  // does not mention, is still "a".
  ASSERT_EQ(report.Data->CfgMd5s.size(), 1u);
  EXPECT_EQ(report.Data->CfgMd5s[0].Name, "a");
  EXPECT_EQ(report.Data->CfgMd5s[0].Md5, "2");
  // A repeated null does not keep the old entries: it empties the list but leaves the payload
  // around it in place.
  const auto cleared = decoded<PRconfigMd5>(R"({"data":{"cfgmd5s":[{"name":"a"}],"cfgmd5s":null}})");
  EXPECT_TRUE(cleared.Data->CfgMd5s.empty());
}

// Every way a message fails, with the error text.
TEST_F(UnmarshalTest, FailuresFailTheWholeMessage) {
  struct Case {
    std::string_view payload;
    std::string_view error;
  };
  // The path in an error uses the record's own key names, so "Cmd" is reported as cmd, and it
  // gives no index for list elements. A number is quoted only where a number was wanted but does
  // not fit, as 1.5 for the timestamp; a number in place of a string is named by its kind alone.
  // The byte order mark fails at its first byte, 0xef, which the message shows as the character
  // U+00EF.
  const Case kCases[] = {
      // Not one JSON value.
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"cmd":"dev_boot")", "unexpected end of JSON input"},
      {R"({"cmd":"dev_bo)", "unexpected end of JSON input"},
      {R"({"cmd":"\u00)", "unexpected end of JSON input"},
      {R"({"timestamp":-)", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {R"({"cmd":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"cmd":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({,})", "invalid character ',' looking for beginning of object key string"},
      {R"({'cmd':1})", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"cmd" "a"})", "invalid character '\"' after object key"},
      {R"({"cmd":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"x":[1 2]})", "invalid character '2' after array element"},
      {R"({"x":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"x":01})", "invalid character '1' after object key:value pair"},
      {R"({"x":-a})", "invalid character 'a' in numeric literal"},
      {R"({"x":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"x":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"x":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"x":.5})", "invalid character '.' looking for beginning of value"},
      {R"({"x":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"x":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"x":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {std::string_view("{\"x\":\"\0\"}", 8), "invalid character '\\x00' in string literal"},
      {"{\"x\":\"\t\"}", "invalid character '\\t' in string literal"},
      {std::string_view("\0", 1), "invalid character '\\x00' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      // A syntax error anywhere wins over a wrong kind of value.
      {R"({"timestamp":1.5,})", "invalid character '}' looking for beginning of object key string"},
      // The value must be an object (or null).
      {"[]", "json: cannot unmarshal array into value of type PNboot"},
      {R"("dev_boot")", "json: cannot unmarshal string into value of type PNboot"},
      {"17", "json: cannot unmarshal number into value of type PNboot"},
      {"true", "json: cannot unmarshal bool into value of type PNboot"},
      // "timestamp": an integer in the int64 range.
      {R"({"timestamp":1.5})", "json: cannot unmarshal number 1.5 into field PNboot.timestamp of type int64"},
      {R"({"timestamp":1e3})", "json: cannot unmarshal number 1e3 into field PNboot.timestamp of type int64"},
      {R"({"timestamp":1.0})", "json: cannot unmarshal number 1.0 into field PNboot.timestamp of type int64"},
      {R"({"timestamp":"17"})", "json: cannot unmarshal string into field PNboot.timestamp of type int64"},
      {R"({"timestamp":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field PNboot.timestamp of type int64"},
      {R"({"timestamp":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field PNboot.timestamp of type int64"},
      {R"({"timestamp":true})", "json: cannot unmarshal bool into field PNboot.timestamp of type int64"},
      // "uuid": a UUID text or null.
      {R"({"uuid":5})", "json: cannot unmarshal number into field PNboot.uuid of type Uuid"},
      {R"({"uuid":{}})", "json: cannot unmarshal object into field PNboot.uuid of type Uuid"},
      {R"({"uuid":""})", "uuid: incorrect UUID length: "},
      {R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c"})",
       "uuid: incorrect UUID length: 6ba7b810-9dad-11d1-80b4-00c04fd430c"},
      {R"({"uuid":"6ba7b810 9dad-11d1-80b4-00c04fd430c8"})",
       "uuid: incorrect UUID format 6ba7b810 9dad-11d1-80b4-00c04fd430c8"},
      {R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430g8"})", "encoding/hex: invalid byte: U+0067 'g'"},
      {R"({"uuid":"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
       "uuid: incorrect UUID format: URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      // Texts: strings or null.
      {R"({"cmd":5})", "json: cannot unmarshal number into field PNboot.cmd of type string"},
      {R"({"role":false})", "json: cannot unmarshal bool into field PNboot.role of type string"},
      {R"({"cmd":["dev_boot"]})", "json: cannot unmarshal array into field PNboot.cmd of type string"},
      {R"({"Cmd":{}})", "json: cannot unmarshal object into field PNboot.cmd of type string"},
      // "data": an object or null.
      {R"({"data":[]})", "json: cannot unmarshal array into field PNboot.data of type PNdataBoot"},
      {R"({"data":"x"})", "json: cannot unmarshal string into field PNboot.data of type PNdataBoot"},
      {R"({"data":0})", "json: cannot unmarshal number into field PNboot.data of type PNdataBoot"},
      {R"({"data":{"id":1}})", "json: cannot unmarshal number into field PNboot.data.id of type string"},
      // Lists: arrays or null, of the right elements.
      {R"({"data":{"sw_versions":{}}})",
       "json: cannot unmarshal object into field PNboot.data.sw_versions of type []SoftwareVersion"},
      {R"({"data":{"sw_versions":"a"}})",
       "json: cannot unmarshal string into field PNboot.data.sw_versions of type []SoftwareVersion"},
      {R"({"data":{"sw_versions":[1]}})",
       "json: cannot unmarshal number into field PNboot.data.sw_versions of type SoftwareVersion"},
      {R"({"data":{"sw_versions":[{"name":"a","version":2}]}})",
       "json: cannot unmarshal number into field PNboot.data.sw_versions.version of type string"},
      // The first wrong value is the error, but a bad UUID stops decoding at
      // once and is the error whatever came before it.
      {R"({"cmd":5,"role":6})", "json: cannot unmarshal number into field PNboot.cmd of type string"},
      {R"({"cmd":5,"uuid":"x"})", "uuid: incorrect UUID length: x"},
      {R"({"uuid":"x","cmd":5})", "uuid: incorrect UUID length: x"},
      {R"({"uuid":"x","cmd":5,})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    // For a payload that decodes, decodeError returns "(no error)", so a row that stops failing
    // shows up as a mismatch too.
    EXPECT_EQ(decodeError<PNboot>(c.payload), c.error);
  }
}

// A long array of wrong elements (a hostile device's): the first wrong kind
// is the error, the elements after it are still read through, so that a bad
// UUID behind them is the error told.
TEST_F(UnmarshalTest, LongListsOfWrongElements) {
  std::string wrong;
  // Builds 1,[{...}],[{...}] and so on: one number, then 99999 arrays, each holding what would be
  // a valid entry. The number in front makes the first error differ in kind from those that
  // follow, so the text tells which element was reported.
  for (int i = 0; i < 100000; ++i) wrong += i == 0 ? "1" : ",[{\"name\":\"fib.json\"}]";
  struct Case {
    std::string payload;
    std::string_view error;
  };
  // In the second row a correct entry leads the list and the bad UUID comes after "data" has
  // closed. Its error can only be told if decoding has gone on past the whole list.
  const Case kCases[] = {
      {R"({"data":{"cfgmd5s":[)" + wrong + "]}}",
       "json: cannot unmarshal number into field PRconfigMd5.data.cfgmd5s of type CfgMd5"},
      {R"({"data":{"cfgmd5s":[{"name":"a","md5":"b"},)" + wrong + R"(,{"md5":5}]},"uuid":"x"})",
       "uuid: incorrect UUID length: x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(decodeError<PRconfigMd5>(c.payload), c.error);
  }
}

TEST_F(UnmarshalTest, FailuresOfTheOtherRecords) {
  struct Case {
    std::string_view payload;
    std::string_view configError, notifyError, reportError, modemError;
  };
  // Every record gets the same payload, and the expected texts differ only in the record's name
  // and the type of its "data".
  const Case kCases[] = {
      {"[]", "json: cannot unmarshal array into value of type PRconfig",
       "json: cannot unmarshal array into value of type PNconfigMd5",
       "json: cannot unmarshal array into value of type PRconfigMd5",
       "json: cannot unmarshal array into value of type PMNnetworkModemRevision"},
      {R"({"data":true})", "json: cannot unmarshal bool into field PRconfig.data of type PRdataConfig",
       "json: cannot unmarshal bool into field PNconfigMd5.data of type PNdataConfigMd5",
       "json: cannot unmarshal bool into field PRconfigMd5.data of type PRdataConfigMd5",
       "json: cannot unmarshal bool into field PMNnetworkModemRevision.data of type PMNdataNetworkModemRevision"},
      {R"({"timestamp":"1"})", "json: cannot unmarshal string into field PRconfig.timestamp of type int64",
       "json: cannot unmarshal string into field PNconfigMd5.timestamp of type int64",
       "json: cannot unmarshal string into field PRconfigMd5.timestamp of type int64",
       "json: cannot unmarshal string into field PMNnetworkModemRevision.timestamp of type int64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    // Each record needs its own column and its own line here, as the record type is a template
    // argument and cannot come from the table.
    EXPECT_EQ(decodeError<PRconfig>(c.payload), c.configError);
    EXPECT_EQ(decodeError<PNconfigMd5>(c.payload), c.notifyError);
    EXPECT_EQ(decodeError<PRconfigMd5>(c.payload), c.reportError);
    EXPECT_EQ(decodeError<PMNnetworkModemRevision>(c.payload), c.modemError);
  }

  struct ConfigCase {
    std::string_view payload;
    std::string_view error;
  };
  // Content takes any kind of value, so it fails only for a number beyond the range of double. For
  // -1e309 inside {"a":[...]} the path still ends at content: keys within a generic value are not
  // fields of the record.
  const ConfigCase kConfigCases[] = {
      {R"({"data":{"configs":{}}})", "json: cannot unmarshal object into field PRconfig.data.configs of type []Cfg"},
      {R"({"data":{"configs":[{"name":7}]}})",
       "json: cannot unmarshal number into field PRconfig.data.configs.name of type string"},
      {R"({"data":{"configs":[{"content":1e400}]}})",
       "json: cannot unmarshal number 1e400 into field PRconfig.data.configs.content of type double"},
      {R"({"data":{"configs":[{"content":{"a":[-1e309]}}]}})",
       "json: cannot unmarshal number -1e309 into field PRconfig.data.configs.content of type double"},
  };
  for (const auto& c : kConfigCases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decodeError<PRconfig>(c.payload), c.error);
  }
  // The path runs through the list to the entry's member, cfgmd5s.md5, without saying which entry
  // it was.
  EXPECT_EQ(decodeError<PNconfigMd5>(R"({"data":{"cfgmd5s":[{"md5":[]}]}})"),
            "json: cannot unmarshal array into field PNconfigMd5.data.cfgmd5s.md5 of type string");
  // A wrong value for the list itself is reported with the list type []CfgMd5; a wrong element
  // would name CfgMd5 alone.
  EXPECT_EQ(decodeError<PRconfigMd5>(R"({"data":{"cfgmd5s":"x"}})"),
            "json: cannot unmarshal string into field PRconfigMd5.data.cfgmd5s of type []CfgMd5");
  // This error and the next share the path data.revisions. Only the type tells them apart:
  // []string when the list itself is wrong, string when one of its elements is.
  EXPECT_EQ(decodeError<PMNnetworkModemRevision>(R"({"data":{"revisions":"x"}})"),
            "json: cannot unmarshal string into field PMNnetworkModemRevision.data.revisions of type []string");
  EXPECT_EQ(decodeError<PMNnetworkModemRevision>(R"({"data":{"revisions":[1]}})"),
            "json: cannot unmarshal number into field PMNnetworkModemRevision.data.revisions of type string");
}

}  // namespace
}  // namespace tarnvale::protocol
