/*
 * Checks how a log entry becomes text: the caller's path and qualified name are cut down to short
 * fields, and the formatter joins them with level, line number and message. Tables give the exact
 * bytes, since spacing and line breaks are part of the format.
 */
#include "logging/line_formatter.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale::logging {
namespace {

struct CallerCase {
  std::string_view path;
  std::string_view qualified;
  std::string_view fileField;
  std::string_view functionField;
};

// The function field starts at the last dot after the last slash:
// app/service.DeviceStore.GetUuidByDevId gives .GetUuidByDevId, while a.b/c gives nothing because
// its dot comes before the slash. An empty path becomes a single dot, and a trailing slash is
// ignored.
constexpr CallerCase kCallerCases[] = {
    {"/build/app/main.src", "app.main", "main.src", ".main"},
    {"/build/app/mqtt/handle.src", "app/mqtt.pnBootHandle", "handle.src", ".pnBootHandle"},
    {"/build/app/service/store.src", "app/service.DeviceStore.GetUuidByDevId", "store.src", ".GetUuidByDevId"},
    {"/build/app/protocol/unmarshal.src", "app/protocol.Unmarshal", "unmarshal.src", ".Unmarshal"},
    {"", "a.b/c", ".", ""},
    {"/build/", "main", "build", ""},
};

TEST(LineFormatter, FileAndFunctionFields) {
  for (const auto& c : kCallerCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileNameField(c.path), c.fileField);
    EXPECT_EQ(functionField(c.qualified), c.functionField);
  }
}

struct LineCase {
  Level level;
  std::string_view message;
  std::string_view line;
};

// The level is right-aligned to five characters, so info gets a leading space and warning is not
// cut. A message's own line break is kept and another added.
constexpr LineCase kLineCases[] = {
    {Level::Info, "Version: 0.1.0-1", " info main.src:57 .main() Version: 0.1.0-1\n"},
    {Level::Warning, "w", "warning main.src:57 .main() w\n"},
    {Level::Debug, "d", "debug main.src:57 .main() d\n"},
    {Level::Error, "e", "error main.src:57 .main() e\n"},
    {Level::Fatal, "init failed:x\n", "fatal main.src:57 .main() init failed:x\n\n"},
    {Level::Panic, "p", "panic main.src:57 .main() p\n"},
    {Level::Trace, "a\nb", "trace main.src:57 .main() a\nb\n"},
};

TEST(LineFormatter, RendersTheLine) {
  LineFormatter formatter;
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.line);
    std::string out;
    formatter.format(Entry{c.level, "/build/app/main.src", 57, "app.main", c.message}, out);
    EXPECT_EQ(out, c.line);
  }
}

TEST(LineFormatter, EmptyFunctionFieldPrintsBareParentheses) {
  std::string out;
  LineFormatter{}.format(Entry{Level::Info, "", 1, "a.b/c", "m"}, out);
  EXPECT_EQ(out, " info .:1 () m\n");
}

}  // namespace
}  // namespace tarnvale::logging
