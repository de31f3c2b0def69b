/*
 * Checks the log lines of Unmarshal: first the quoted payload at trace level, then the decoded
 * record at debug level or the error text at error level. The fixture captures the process
 * logger's output as one text, which the tests match as a whole or in part. Source line numbers
 * are matched by pattern, so edits to unmarshal.cpp do not break the tests.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "logging/logger.h"
#include "protocol/unmarshal.h"
#include "support/log_capture.h"

namespace tarnvale::protocol {
namespace {

// The process logger writes into a file at trace level for one test.
class UnmarshalLog : public ::testing::Test {
 protected:
  std::string text() const { return log_.text(); }
  // gtest builds a new fixture object for each test, so each one starts with a new capture.
  testing::LogCapture log_{6};
};

TEST_F(UnmarshalLog, SuccessLogsThePayloadThenTheRecord) {
  struct Case {
    std::string_view payload;
    std::string quoted;  // the trace line's message
    std::string record;  // the debug line's message, as a pattern
  };
  // In the last row the byte 0xff appears in the trace line as the four characters \xff, but in
  // the record as U+FFFD, because decoding has replaced it by then.
  const Case kCases[] = {
      {R"({"uuid":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","timestamp":17,"role":"device","cmd":"dev_boot","data":{}})",
       R"("{\"uuid\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\",\"timestamp\":17,\"role\":\"device\",\"cmd\":\"dev_boot\",\"data\":{}}")",
       R"(&\{Phead:\{Uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8 Timestamp:17 Role:device Cmd:dev_boot\} Data:0x[0-9a-f]+\})"},
      {"null", R"("null")",
       R"(&\{Phead:\{Uuid:00000000-0000-0000-0000-000000000000 Timestamp:0 Role: Cmd:\} Data:<nil>\})"},
      {"{\"cmd\":\"a b\xff\"}\n\t", R"("{\"cmd\":\"a b\xff\"}\n\t")",
       "&\\{Phead:\\{Uuid:0{8}-0{4}-0{4}-0{4}-0{12} Timestamp:0 Role: Cmd:a b\xef\xbf\xbd\\} Data:<nil>\\}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    // The pattern must match the whole captured text, so the lines of the previous row have to go
    // first.
    log_.clear();
    PNboot boot;
    ASSERT_FALSE(Unmarshal(c.payload, boot));
    // The quoted payload is plain text full of braces and backslashes, so each special character
    // gets a backslash before it enters the pattern. The record is already a pattern and goes in
    // unchanged.
    const std::regex expected("trace unmarshal\\.cpp:[0-9]+ \\.Unmarshal\\(\\) " +
                              std::regex_replace(c.quoted, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
                              "\ndebug unmarshal\\.cpp:[0-9]+ \\.Unmarshal\\(\\) " + c.record + "\n");
    EXPECT_TRUE(std::regex_match(text(), expected)) << text();
  }
}

TEST_F(UnmarshalLog, DataShowsTheAddressOfThePayload) {
  PRconfig config;
  ASSERT_FALSE(Unmarshal(R"({"data":{"configs":[]}})", config));
  ASSERT_TRUE(config.Data);
  // The expected address is taken from the caller's own record, so the log must show where the
  // payload finally lives. The doubled braces in the format stand for the record's closing one.
  const std::string address = fmt::format("Data:{:#x}}}\n", reinterpret_cast<std::uintptr_t>(&*config.Data));
  EXPECT_NE(text().find(address), std::string::npos) << text();
}

TEST_F(UnmarshalLog, FailureLogsTheErrorText) {
  PMNnetworkModemRevision modem;
  const MaybeError err = Unmarshal("[]", modem);
  ASSERT_TRUE(err);
  std::smatch m;
  // The match results point into the searched string, so it needs a name and must outlive them; a
  // temporary would not do.
  const std::string log = text();
  ASSERT_TRUE(std::regex_match(log, m,
                               std::regex("trace unmarshal\\.cpp:[0-9]+ \\.Unmarshal\\(\\) \"\\[\\]\"\n"
                                          "error unmarshal\\.cpp:[0-9]+ \\.Unmarshal\\(\\) (.*)\n")))
      << log;
  EXPECT_EQ(m[1], err->text());
  EXPECT_EQ(m[1], "json: cannot unmarshal array into value of type PMNnetworkModemRevision");
}

TEST_F(UnmarshalLog, LevelsAreRespected) {
  // At level 4 a successful decode leaves no line at all. At level 2 the error line still appears,
  // and appears first, as the trace line before it is held back.
  logging::processLogger().setLevel(4);
  PNconfigMd5 md5;
  EXPECT_FALSE(Unmarshal("{}", md5));
  EXPECT_EQ(text(), "");
  logging::processLogger().setLevel(2);
  EXPECT_TRUE(Unmarshal("{", md5));
  EXPECT_EQ(text().substr(0, 20), "error unmarshal.cpp:");
}

}  // namespace
}  // namespace tarnvale::protocol
