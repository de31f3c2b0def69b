// Inputs that must neither crash nor recurse nor hang: deep nesting, huge
// strings and numbers, NUL bytes, every truncation of a real message.
#include <gtest/gtest.h>

#include <string>

#include "decode_helpers.h"
#include "protocol/json_check.h"
#include "protocol/marshal.h"
#include "protocol/unmarshal.h"

namespace tarnvale::protocol {
namespace {

using JsonRobustness = QuietLog;

// The full size is reserved first, so a hundred thousand appends do not regrow the string. Zero
// times gives an empty text.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Arrays nested `depth` deep inside an object key, closed or left open.
std::string nestedInKey(std::size_t depth, bool closed) {
  // The surrounding object is a level of its own, so the text reaches depth + 1 levels:
  // kMaxJsonDepth - 1 brackets land exactly on the limit and kMaxJsonDepth brackets go one past
  // it. Left open, the object's closing brace is missing too.
  return R"({"x":)" + repeat("[", depth) + (closed ? repeat("]", depth) + "}" : "");
}

// The depth error is raised at the bracket that goes too deep, before the end of the text matters,
// so open and closed nesting give the same message. In the mixed row arrays sit on odd levels and
// objects on even ones; the '[' expected there relies on kMaxJsonDepth being even.
TEST_F(JsonRobustness, NestingBeyondTheLimitIsAnError) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error;  // empty: decodes
  };
  const Case kCases[] = {
      {"100000 open brackets", repeat("[", 100000), "invalid character '[' exceeded max depth"},
      {"100000 closed brackets", repeat("[", 100000) + repeat("]", 100000), "invalid character '[' exceeded max depth"},
      {"100000 open objects", repeat(R"({"a":)", 100000), "invalid character '{' exceeded max depth"},
      {"100000 mixed", repeat(R"([{"":)", 50000), "invalid character '[' exceeded max depth"},
      {"the limit, skipped", nestedInKey(kMaxJsonDepth - 1, true), ""},
      {"one beyond the limit", nestedInKey(kMaxJsonDepth, true), "invalid character '[' exceeded max depth"},
      {"the limit, left open", nestedInKey(kMaxJsonDepth - 1, false), "unexpected end of JSON input"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // PNboot has no field "x", so the nested arrays are passed over and not stored; only their
    // depth counts here.
    PNboot boot;
    const MaybeError err = Unmarshal(c.payload, boot);
    EXPECT_EQ(err ? err->text() : "", c.error);
  }
}

TEST_F(JsonRobustness, DeepContentIsBuiltAndWrittenWithoutRecursion) {
  // object, "data", "configs" and the entry take four levels.
  const std::size_t depth = kMaxJsonDepth - 4;
  // Together with the four outer levels this content reaches kMaxJsonDepth exactly, the deepest
  // that still decodes.
  const std::string content = repeat("[", depth) + repeat("]", depth);
  const auto config = decoded<PRconfig>(R"({"data":{"configs":[{"name":"n","content":)" + content + "}]}}");
  ASSERT_TRUE(config.Data);
  ASSERT_EQ(config.Data->Configs.size(), 1u);
  // A pointer moves down one array at a time without copying the rest of the tree. The count
  // starts at 1 for the outermost array, and the innermost one, being empty, ends the loop.
  const nlohmann::json* level = &config.Data->Configs[0].Content;
  std::size_t seen = 1;
  while (!level->empty()) {
    level = &level->at(0);
    ++seen;
  }
  EXPECT_EQ(seen, depth);
  const auto written = MarshalValue(config.Data->Configs[0].Content);
  ASSERT_FALSE(written.error);
  EXPECT_EQ(written.value, content);

  // One more bracket makes 4 + depth + 1 levels, one over the limit, so content that would be
  // stored fails like content that is skipped.
  EXPECT_EQ(decodeError<PRconfig>(R"({"data":{"configs":[{"content":)" + repeat("[", depth + 1) +
                                  repeat("]", depth + 1) + "}]}}"),
            "invalid character '[' exceeded max depth");
}

TEST_F(JsonRobustness, HugeStringsAndNumbers) {
  // 8 << 20 is 8388608 bytes. The text goes once to a known key, which must keep all of it, and
  // once to an unknown key, which must leave Cmd empty.
  const std::string huge(8 << 20, 'a');
  EXPECT_EQ(decoded<PNboot>(R"({"cmd":")" + huge + R"("})").Cmd, huge);
  EXPECT_EQ(decoded<PNboot>(R"({"unknown":")" + huge + R"("})").Cmd, "");

  // A 1 with 100000 zeros is beyond both int64 and double. The error repeats all the digits, so
  // the expected text is built from the same string.
  const std::string digits = "1" + std::string(100000, '0');
  EXPECT_EQ(decodeError<PNboot>(R"({"timestamp":)" + digits + "}"),
            "json: cannot unmarshal number " + digits + " into field PNboot.timestamp of type int64");
  // A number under an unknown key needs only valid grammar; it is not converted, so its size
  // cannot cause an error.
  EXPECT_EQ(decoded<PNboot>(R"({"other":)" + digits + ".5e-99999999999999999999}").Cmd, "");
  EXPECT_EQ(decodeError<PRconfig>(R"({"data":{"configs":[{"content":)" + digits + "}]}}"),
            "json: cannot unmarshal number " + digits + " into field PRconfig.data.configs.content of type double");
  // Tiny numbers round to zero; exponents of any size are read.
  const auto tiny = decoded<PRconfig>(R"({"data":{"configs":[{"content":0.)" + std::string(100000, '0') +
                                      "1},{\"content\":-1e-99999999999999999999},{\"content\":0e999999999999}]}}");
  ASSERT_TRUE(tiny.Data);
  ASSERT_EQ(tiny.Data->Configs.size(), 3u);
  // The second content is a negative number that rounds to -0.0, which compares equal to 0.0, so
  // this check does not look at the sign.
  for (const auto& cfg : tiny.Data->Configs) EXPECT_EQ(cfg.Content, 0.0);
  EXPECT_EQ(decodeError<PRconfig>(R"({"data":{"configs":[{"content":1e99999999999999999999}]}})"),
            "json: cannot unmarshal number 1e99999999999999999999 into field PRconfig.data.configs.content of type "
            "double");
}

TEST_F(JsonRobustness, NulBytes) {
  using namespace std::string_literals;
  EXPECT_EQ(decoded<PNboot>("{\"cmd\":\"a\\u0000b\"}").Cmd, "a\0b"s);
  // The s suffix keeps the bytes after the NUL; a plain literal would be cut off there when read
  // as a C string.
  EXPECT_EQ(decodeError<PNboot>("{\"cmd\":\"a\0b\"}"s), "invalid character '\\x00' in string literal");
  EXPECT_EQ(decodeError<PNboot>("{}\0"s), "invalid character '\\x00' after top-level value");
  EXPECT_EQ(decodeError<PNboot>("\0{}"s), "invalid character '\\x00' looking for beginning of value");
  EXPECT_EQ(decodeError<PNboot>(std::string(1000, '\0')), "invalid character '\\x00' looking for beginning of value");
}

TEST_F(JsonRobustness, ManyMembersAndElements) {
  std::string payload = "{";
  // Each unknown member ends in a comma, which lets the "data" member follow directly.
  for (int i = 0; i < 100000; ++i) payload += "\"k" + std::to_string(i) + "\":[1,{\"a\":\"b\"}],";
  payload += R"("data":{"revisions":[)" + repeat(R"("r",)", 100000) + R"("last"]}})";
  const auto modem = decoded<PMNnetworkModemRevision>(payload);
  ASSERT_TRUE(modem.Data);
  // 100000 times "r" and the closing "last".
  ASSERT_EQ(modem.Data->Revisions.size(), 100001u);
  EXPECT_EQ(modem.Data->Revisions.back(), "last");
}

// Every strict prefix of a message is an unfinished object.
TEST_F(JsonRobustness, EveryTruncationFailsCleanly) {
  const std::string kMessages[] = {
      R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":1700000000,"role":"device","cmd":"dev_boot",)"
      R"("data":{"id":"SN\u00e9","sw_versions":[{"name":"os","version":"2.4.1"}]}})",
      R"({"cmd":"config","data":{"configs":[{"name":"kel.json","content":{"a":[1.5e3,true,false,null,"x\"y"]}}]}})",
      R"({"cmd":"config_md5","data":{"cfgmd5s":[{"name":"fib.json","md5":"0cc175b9c0f1b6a831c399e269772661"}]}})",
      R"({"cmd":"network_modem_revision","data":{"revisions":["EC25EFAR06A08M4G"]}})",
  };
  for (const auto& message : kMessages) {
    // Stopping short of the full size leaves out the whole message, and length 0 tries the empty
    // text. The messages must be objects for this to hold: cut from a bare 17, the prefix 1 would
    // be complete JSON.
    for (std::size_t length = 0; length < message.size(); ++length) {
      const std::string_view prefix(message.data(), length);
      SCOPED_TRACE(prefix);
      EXPECT_EQ(decodeError<PNboot>(prefix), "unexpected end of JSON input");
      // The same prefix goes to records it was not written for as well, because the missing end
      // must be the error whatever the target type.
      EXPECT_EQ(decodeError<PRconfig>(prefix), "unexpected end of JSON input");
      EXPECT_EQ(decodeError<PNconfigMd5>(prefix), "unexpected end of JSON input");
      EXPECT_EQ(decodeError<PRconfigMd5>(prefix), "unexpected end of JSON input");
      EXPECT_EQ(decodeError<PMNnetworkModemRevision>(prefix), "unexpected end of JSON input");
    }
  }
}

}  // namespace
}  // namespace tarnvale::protocol
