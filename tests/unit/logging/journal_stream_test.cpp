/*
 * Covers what a log entry needs when its output goes to the systemd journal. Levels map to syslog
 * priorities, the priority is put before each line of an entry, and a descriptor counts as the
 * journal when its device and inode match a given value. The last test joins these parts: the
 * process logger writes the same entries to two temporary files, one of them named in
 * JOURNAL_STREAM, and the two texts are compared.
 */
#include "logging/journal_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/logger.h"

namespace tarnvale::logging {
namespace {

// Gives device:inode in decimal, the form JOURNAL_STREAM has.
std::string streamId(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The logger writes through the raw descriptor, which leaves the shared file offset at the end, so
// the file must be rewound before it is read.
std::string readAll(std::FILE* file) {
  std::string out;
  std::rewind(file);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
  return out;
}

TEST(SyslogPriority, EveryLevelHasItsPriority) {
  struct Case {
    Level level;
    int priority;
  };
  const Case cases[] = {
      {Level::Panic, 2}, {Level::Fatal, 2}, {Level::Error, 3}, {Level::Warning, 4},
      {Level::Info, 6},  {Level::Debug, 7}, {Level::Trace, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(levelName(c.level));
    EXPECT_EQ(syslogPriority(c.level), c.priority);
  }
}

TEST(AppendWithPriority, EveryLineOfAnEntryIsPrefixed) {
  struct Case {
    Level level;
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {Level::Info, " info a.cpp:1 .f() hello\n", "<6> info a.cpp:1 .f() hello\n"},
      {Level::Warning, "warning a.cpp:1 .f() x\n", "<4>warning a.cpp:1 .f() x\n"},
      // the handlers' echo of topic and payload spans two lines
      {Level::Info, " info a.cpp:1 .f() t/x\n{\"a\":1}\n", "<6> info a.cpp:1 .f() t/x\n<6>{\"a\":1}\n"},
      // a message ending in a line break is followed by an empty line
      {Level::Fatal, "fatal a.cpp:1 .f() init failed:x\n\n", "<2>fatal a.cpp:1 .f() init failed:x\n<2>\n"},
      // a payload line that looks like a priority keeps its bytes
      {Level::Debug, "debug a.cpp:1 .f() t\n<0>boom\n", "<7>debug a.cpp:1 .f() t\n<7><0>boom\n"},
      {Level::Error, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Text already in the buffer shows that the function appends and does not overwrite.
    std::string out = "kept:";
    appendWithPriority(c.level, c.text, out);
    EXPECT_EQ(out, std::string("kept:") + std::string(c.expected));
  }
}

TEST(IsJournalStream, OnlyTheNamedDeviceAndInodeMatch) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const std::string id = streamId(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Same device, inode one higher: a match on the device alone must not be enough.
  const std::string otherInode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string trailing = id + "x";
  struct Case {
    const char* value;
    bool journal;
  };
  const Case cases[] = {
      {id.c_str(), true}, {nullptr, false}, {"", false},   {otherInode.c_str(), false},
      {"garbage", false}, {":", false},     {"1:", false}, {trailing.c_str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(isJournalStream(fd, c.value), c.journal);
  }
  // No file can be looked up for descriptor -1, so even a well-formed value does not match.
  EXPECT_FALSE(isJournalStream(-1, id.c_str()));
  std::fclose(file);
}

TEST(ProcessLogger, PrefixesOnlyWhenWritingToTheJournalStream) {
  std::FILE* journal = std::tmpfile();
  std::FILE* plain = std::tmpfile();
  ASSERT_NE(journal, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(::setenv("JOURNAL_STREAM", streamId(fileno(journal)).c_str(), 1), 0);
  Logger& logger = processLogger();
  logger.setLevel(6);
  // Both files get their entries from the same source lines, so file name, line number and
  // function agree and the prefix is the one difference.
  for (std::FILE* f : {journal, plain}) {
    logger.setFd(fileno(f));
    TV_WARN("w {}", 1);
    TV_INFO("topic\npayload");
    TV_TRACE("t");
  }
  // The logger is shared by the whole process, so it goes back to standard error and level 4
  // before the files it wrote to are closed.
  logger.setFd(2);
  logger.setLevel(4);
  ::unsetenv("JOURNAL_STREAM");
  const std::string journalText = readAll(journal);
  const std::string plainText = readAll(plain);
  EXPECT_EQ(plainText.rfind("warning journal_stream_test.cpp:", 0), 0U) << plainText;
  // The journal copy is the plain text with "<N>" before every line.
  std::string expected;
  std::size_t start = 0;
  // Three entries but four lines: the line break in the info message makes two lines, and both
  // carry 6.
  const int priorities[] = {4, 6, 6, 7};
  for (const int priority : priorities) {
    // One past the line break, so the copied piece keeps it and the next search starts on the
    // following line.
    const auto end = plainText.find('\n', start) + 1;
    expected += "<" + std::to_string(priority) + ">" + plainText.substr(start, end - start);
    start = end;
  }
  EXPECT_EQ(start, plainText.size());
  EXPECT_EQ(journalText, expected);
  std::fclose(journal);
  std::fclose(plain);
}

}  // namespace
}  // namespace tarnvale::logging
