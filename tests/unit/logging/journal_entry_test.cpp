// The fields a journal entry gets beside its text: where the call is, and
// the device the thread is handling.
#include "logging/journal_entry.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/subject.h"

namespace tarnvale::logging {
namespace {

TEST(CodeFile, StartsAtTheSourceFolder) {
  struct Case {
    std::string_view path, shown;
  };
  // The last src folder counts, so /a/src/b/src/c/d.cpp is shown as src/c/d.cpp. A path without
  // such a folder comes back whole.
  const Case cases[] = {
      {"/work/tree/src/handlers/boot.cpp", "src/handlers/boot.cpp"},
      {"../src/app/main.cpp", "src/app/main.cpp"},
      {"/a/src/b/src/c/d.cpp", "src/c/d.cpp"},
      {"boot.cpp", "boot.cpp"},
      {"/tmp/elsewhere/x.cpp", "/tmp/elsewhere/x.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(codeFile(c.path), c.shown);
  }
}

// A scope puts back the subject it replaced, so leaving the inner one shows A7 again and leaving
// the outer one shows the empty subject.
TEST(SubjectScope, NestsAndStaysOnItsThread) {
  EXPECT_EQ(currentSubject().device, "");
  {
    const SubjectScope outer("A7", "local/devid/A7/notify/boot");
    EXPECT_EQ(currentSubject().device, "A7");
    {
      const SubjectScope inner("B2", "local/devid/B2/report/config");
      EXPECT_EQ(currentSubject().device, "B2");
      EXPECT_EQ(currentSubject().topic, "local/devid/B2/report/config");
    }
    EXPECT_EQ(currentSubject().device, "A7");
    // Joined while the outer scope is still open: the new thread sees no device although its
    // creator is handling A7.
    std::thread([] { EXPECT_EQ(currentSubject().device, ""); }).join();
  }
  EXPECT_EQ(currentSubject().device, "");
  EXPECT_EQ(currentSubject().topic, "");
}

}  // namespace
}  // namespace tarnvale::logging
