/*
 * Drives AlertWindows, which mails the first alert of a group and counts its repeats until a quiet
 * period ends, on a clock the tests move by hand. alertFor builds an alert from a label such as
 * "D1/boot"; admit says whether it is mailed, expire and flush hand back the summaries, and
 * describe turns those into sorted text to compare. The table plays its steps in time order on one
 * AlertWindows per case, so a step sees the windows that earlier steps left open. Separate tests
 * pin the group limit, the next end and what a summary carries.
 */
#include "mail/alert_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace tarnvale::mail {
namespace {

using namespace std::chrono_literals;

// The alerts the handlers raise; `cmd` carries the label the table uses.
Alert alertFor(const std::string& label) {
  // "D1/boot" splits into device "D1" and kind "boot". The whole label also goes into `cmd`, which
  // is how describe can name the group later.
  const auto slash = label.find('/');
  const std::string dev = label.substr(0, slash);
  const std::string kind = label.substr(slash + 1);
  if (kind == "boot") return {"local/devid/" + dev + "/notify/boot", label, "设备上线: %s下的%s未授权注册", dev};
  if (kind == "modem") return {"local/devid/" + dev + "/notify/modem", label, "模组固件错误: %s下%s", "rev"};
  // Kinds other than boot and modem, such as "fib" and "nat", become file names in the topic.
  return {"local/devid/" + dev + "/cmd/file/" + kind + "/content", label, "同步错误：%s下的%s聚合配置同步错误", ""};
}

// Compares each label with each, itself included, so equal keys are needed on the diagonal and
// different ones elsewhere: the same device with another kind, or the same kind on another device,
// is a group of its own.
TEST(AlertGroupKey, OneGroupPerDeviceAndKind) {
  const std::string labels[] = {"D1/boot", "D2/boot", "D1/modem", "D1/fib", "D1/nat", "D2/fib"};
  for (const auto& a : labels) {
    for (const auto& b : labels) {
      SCOPED_TRACE(a + " " + b);
      EXPECT_EQ(groupKey(alertFor(a)) == groupKey(alertFor(b)), a == b);
    }
  }
  // The body (a modem revision, a device id) does not split a group.
  Alert other = alertFor("D1/modem");
  other.body = "another revision";
  EXPECT_EQ(groupKey(other), groupKey(alertFor("D1/modem")));
}

// One step of a case: at `at` after the start, raise the alert of a label
// (expect "mail" or "count"), "expire" or "flush" (expect the summaries as
// "label:count" joined by ","), or set the quiet period ("quiet=<s>").
struct Step {
  // Counted from the start of the case, not from the step before.
  Clock::duration at;
  std::string what;
  // Left empty for "quiet=" steps, which check nothing themselves; for "expire" and "flush" an
  // empty string means that no summary is due.
  std::string expected;
};

struct Case {
  std::string name;
  Clock::duration quiet;
  std::vector<Step> steps;
};

// In label order: the order of the groups is no promise.
std::string describe(const std::vector<Summary>& due) {
  std::vector<std::string> parts;
  for (const auto& s : due) parts.push_back(s.alert.cmd + ":" + std::to_string(s.suppressed));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A window's end belongs to the next one: with 4s, an alert at 3999ms is counted and expire at 4s
// gives the summary. That summary starts a window from 4s to 8s, so an alert at 5s is counted too.
// In the case of independent groups, the windows opened at 1s end at 5s, when D1/modem closes
// silently because it had no repeat.
TEST(AlertWindows, Cases) {
  const Case cases[] = {
      {"off: every alert is mailed",
       0s,
       {{0s, "D1/boot", "mail"}, {0s, "D1/boot", "mail"}, {1s, "D1/boot", "mail"}, {9s, "expire", ""}}},
      {"repeats in the window are counted and mailed as one count",
       4s,
       {{0s, "D1/boot", "mail"},
        {1s, "D1/boot", "count"},
        {2s, "D1/boot", "count"},
        {3999ms, "D1/boot", "count"},
        {3999ms, "expire", ""},
        {4s, "expire", "D1/boot:3"}}},
      {"the summary opens a new window; an empty one closes the group",
       4s,
       {{0s, "D1/boot", "mail"},
        {1s, "D1/boot", "count"},
        {4s, "expire", "D1/boot:1"},
        {5s, "D1/boot", "count"},
        {7s, "D1/boot", "count"},
        {8s, "expire", "D1/boot:2"},
        {12s, "expire", ""},
        {12s, "D1/boot", "mail"},
        {13s, "D1/boot", "count"}}},
      {"a window without repeats closes: the next alert is mailed at once",
       4s,
       {{0s, "D1/boot", "mail"}, {4s, "expire", ""}, {5s, "D1/boot", "mail"}, {6s, "D1/boot", "count"}}},
      {"an ended window without repeats is closed even before expire",
       4s,
       {{0s, "D1/boot", "mail"}, {5s, "D1/boot", "mail"}, {6s, "D1/boot", "count"}, {9s, "expire", "D1/boot:1"}}},
      {"groups are independent",
       4s,
       {{0s, "D1/boot", "mail"},
        {1s, "D1/boot", "count"},
        {1s, "D2/boot", "mail"},
        {1s, "D1/modem", "mail"},
        {1s, "D1/fib", "mail"},
        {2s, "D1/nat", "mail"},
        {2s, "D1/fib", "count"},
        {3s, "D2/boot", "count"},
        {4s, "expire", "D1/boot:1"},
        {5s, "expire", "D1/fib:1,D2/boot:1"},
        {6s, "expire", ""}}},
      {"flush gives every pending count and closes every group",
       60s,
       {{0s, "D1/boot", "mail"},
        {1s, "D1/boot", "count"},
        {1s, "D2/boot", "mail"},
        {2s, "D1/modem", "mail"},
        {2s, "D1/modem", "count"},
        {2s, "D1/modem", "count"},
        {3s, "flush", "D1/boot:1,D1/modem:2"},
        {3s, "D1/boot", "mail"}}},
      {"a shorter period ends the open windows sooner",
       60s,
       {{0s, "D1/boot", "mail"}, {1s, "D1/boot", "count"}, {2s, "quiet=2", ""}, {2s, "expire", "D1/boot:1"}}},
      {"period 0 ends every window at once and mails every alert",
       60s,
       {{0s, "D1/boot", "mail"},
        {1s, "D1/boot", "count"},
        {2s, "quiet=0", ""},
        {2s, "expire", "D1/boot:1"},
        {3s, "D1/boot", "mail"},
        {3s, "D1/boot", "mail"}}},
      {"a longer period keeps the open windows longer",
       2s,
       {{0s, "D1/boot", "mail"},
        {1s, "quiet=10", ""},
        {1s, "D1/boot", "count"},
        {5s, "expire", ""},
        {10s, "expire", "D1/boot:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    const auto start = clock.now();
    // The quiet period can change while windows are open, and their ends move with it. A window
    // opened at 0s under 60s has ended at 2s once the period is 2s; one opened under 2s lasts
    // until 10s once the period is 10s.
    AlertWindows windows(c.quiet);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      // Advances by the distance to the step's time, which is zero when two steps share a time.
      // Steps therefore have to be listed in time order.
      clock.advance(start + step.at - clock.now());
      if (step.what == "expire") {
        EXPECT_EQ(describe(windows.expire(clock.now())), step.expected);
      } else if (step.what == "flush") {
        EXPECT_EQ(describe(windows.flush()), step.expected);
        // Groups without repeats give no summary but are closed as well, so the next alert of a
        // flushed group is mailed at once, long before its 60s are over.
        EXPECT_EQ(windows.openWindows(), 0U);
      } else if (step.what.starts_with("quiet=")) {
        // Skips the six characters of "quiet=" and reads whole seconds. Period 0 does not discard
        // counts: the next expire still hands out what was pending.
        windows.setQuiet(std::chrono::seconds(std::stoi(step.what.substr(6))));
      } else {
        // Anything that is not a command is taken as an alert label.
        const bool mailed = windows.admit(alertFor(step.what), Origin::here(), clock.now());
        EXPECT_EQ(mailed ? "mail" : "count", step.expected);
      }
    }
  }
}

// A full table leads to more mail, not to lost alerts: a group that gets no window is mailed each
// time.
TEST(AlertWindows, GroupsBeyondTheLimitAreMailedWithoutAWindow) {
  testing::FakeClock clock;
  AlertWindows windows(60s, /*maxGroups=*/2);
  EXPECT_TRUE(windows.admit(alertFor("D1/boot"), Origin::here(), clock.now()));
  EXPECT_TRUE(windows.admit(alertFor("D2/boot"), Origin::here(), clock.now()));
  EXPECT_TRUE(windows.admit(alertFor("D3/boot"), Origin::here(), clock.now()));
  // D3 has no window to be counted in, so its repeat is mailed like the first.
  EXPECT_TRUE(windows.admit(alertFor("D3/boot"), Origin::here(), clock.now()));
  // Groups that already have a window go on counting while the table is full.
  EXPECT_FALSE(windows.admit(alertFor("D1/boot"), Origin::here(), clock.now()));
  EXPECT_EQ(windows.openWindows(), 2U);
}

TEST(AlertWindows, NextEndIsTheFirstOpenWindowsEnd) {
  testing::FakeClock clock;
  AlertWindows windows(4s);
  // With no window open there is no time to wait for.
  EXPECT_FALSE(windows.nextEnd().has_value());
  const auto t0 = clock.now();
  windows.admit(alertFor("D1/boot"), Origin::here(), t0);
  clock.advance(1s);
  windows.admit(alertFor("D2/boot"), Origin::here(), clock.now());
  EXPECT_EQ(windows.nextEnd(), t0 + 4s);
  // The end moves on to D2, whose window opened one second later.
  windows.expire(t0 + 4s);  // D1 had no repeat: closed
  EXPECT_EQ(windows.nextEnd(), t0 + 5s);
}

// The first alert was mailed by itself, so it is not in the count: three alerts give a summary
// with 2, and its body is that of the third.
TEST(AlertWindows, TheSummaryCarriesTheLastRepeat) {
  testing::FakeClock clock;
  AlertWindows windows(4s);
  Alert first = alertFor("D1/modem");
  windows.admit(first, Origin::here(), clock.now());
  Alert repeat = first;
  repeat.body = "rev 2";
  windows.admit(repeat, Origin::here(), clock.now());
  repeat.body = "rev 3";
  windows.admit(repeat, Origin::here(), clock.now());
  clock.advance(4s);
  const auto due = windows.expire(clock.now());
  ASSERT_EQ(due.size(), 1U);
  EXPECT_EQ(due[0].alert.body, "rev 3");
  EXPECT_EQ(due[0].alert.subjectFormat, first.subjectFormat);
  EXPECT_EQ(due[0].suppressed, 2U);
}

}  // namespace
}  // namespace tarnvale::mail
