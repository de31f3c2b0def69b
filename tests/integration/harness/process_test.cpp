/*
 * Checks that a sanitizer report on a child program's standard error fails the test that ran it,
 * while ordinary log lines, even error lines, pass. The cases put their text into stderrOfProgram
 * and runProgram has a shell write it out; the last test tries the search for the report line by
 * itself.
 */
#include "support/process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarnvale::testing {
namespace {

// EXPECT_NONFATAL_FAILURE takes no local variables: the case goes here.
std::string stderrOfProgram;

void runProgram() {
  // The text travels as the shell's $0, not inside the script, so quotes and percent signs in it
  // are not interpreted.
  Process program({"/bin/sh", "-c", "printf '%s' \"$0\" >&2", stderrOfProgram});
  ASSERT_EQ(program.waitExit(std::chrono::seconds(30)), 0);
}

TEST(Process, SanitizerReportOnStandardErrorFailsTheTest) {
  for (const char* report : {
           "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010\n",
           "==12==ERROR: LeakSanitizer: detected memory leaks\n",
           "src/x.cpp:3:5: runtime error: signed integer overflow\n",
           "info main.cpp:19 .main() Version: 0.1.0-1\nWARNING: ThreadSanitizer: data race (pid=7)\n",
       }) {
    SCOPED_TRACE(report);
    stderrOfProgram = report;
    EXPECT_NONFATAL_FAILURE(runProgram(), "sanitizer report on standard error");
  }
}

TEST(Process, OrdinaryLogLinesPass) {
  stderrOfProgram = " info main.cpp:19 .main() Version: 0.1.0-1\nerror handler.cpp:1 .f() Error during AUTH\n";
  runProgram();
}

TEST(SanitizerReportLine, IsTheLineThatHoldsTheMarker) {
  EXPECT_EQ(sanitizerReportLine("a\n==1==ERROR: AddressSanitizer: SEGV\nb\n"), "==1==ERROR: AddressSanitizer: SEGV");
  EXPECT_EQ(sanitizerReportLine("WARNING: ThreadSanitizer: data race"), "WARNING: ThreadSanitizer: data race");
  EXPECT_EQ(sanitizerReportLine("no report\n"), "");
}

}  // namespace
}  // namespace tarnvale::testing
