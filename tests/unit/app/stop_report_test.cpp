// The one warning a stop writes before the exit line: nothing when nothing
// was lost, every count otherwise.
#include "app/stop_report.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale::app {
namespace {

TEST(StopReport, TheWarningNamesEveryCountOnceAnythingWasLost) {
  struct Case {
    StopReport report;
    std::string warning;  // empty: none
  };
  // The counts are given by position: messages, lane workers, publications, mails. One count above
  // zero is enough for the full line, zeros included: {0, 2, 0, 0} yields "2 lane workers" beside
  // three zero counts. Only 1 takes the singular; 0 reads as a plural.
  const Case cases[] = {
      {{}, ""},
      {{3, 0, 0, 0},
       "stop: lost: 3 received messages not handled, 0 lane workers left inside a handler, 0 publications not "
       "confirmed by the broker, 0 alert mails not sent"},
      {{1, 1, 1, 1},
       "stop: lost: 1 received message not handled, 1 lane worker left inside a handler, 1 publication not confirmed "
       "by the broker, 1 alert mail not sent"},
      {{0, 2, 0, 0},
       "stop: lost: 0 received messages not handled, 2 lane workers left inside a handler, 0 publications not "
       "confirmed by the broker, 0 alert mails not sent"},
      {{0, 0, 5, 7},
       "stop: lost: 0 received messages not handled, 0 lane workers left inside a handler, 5 publications not "
       "confirmed by the broker, 7 alert mails not sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // A report without losses gives an empty optional, which value_or turns into the "" of the
    // first case.
    EXPECT_EQ(lossWarning(c.report).value_or(""), c.warning);
  }
}

}  // namespace
}  // namespace tarnvale::app
