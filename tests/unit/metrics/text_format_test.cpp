/*
 * Checks the text that renderText makes from a Snapshot, in the line format a Prometheus scrape
 * reads. Two tests share one filled Snapshot: the first looks for whole expected lines, the second
 * holds each line against patterns for help, type and sample. The other two set a few fields on a
 * fresh Snapshot to pin the gauge of running pushes and the rollout lines.
 */
#include "metrics/text_format.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarnvale::metrics {
namespace {

// A newline at the very end gives no extra entry, but a blank line in the middle stays as an empty
// string and so fails the sample pattern below.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Snapshot sample() {
  Snapshot s;
  s.messagesReceived[0] = 100;  // notify/boot
  s.handlerErrors = 3;
  // The places stand for reply codes 0, 1, 2 and 4, then for all others, so the 1 in fourth place
  // is expected under code 4.
  s.bootReplies = {10, 80, 9, 1, 0};
  s.dbStatements = 250;
  s.dbErrors = 2;
  // Each place holds only its own statements and the renderer adds them up: 200, still 200 at the
  // empty second place, 245 from the third on, and 250 with the last, which equals dbStatements.
  s.dbLatencyBuckets[0] = 200;
  s.dbLatencyBuckets[2] = 45;
  s.dbLatencyBuckets.back() = 5;
  s.dbLatencySumSeconds = 0.75;
  s.mailsQueued = 9;
  s.mailsSent = 8;
  s.mailsFailed = 1;
  s.alertsMailed = 7;
  s.alertsSuppressed = 19;
  s.alertsDropped = 2;
  // Running pushes come out as 6 - 4 - 1 = 1; the 3 dropped ones play no part.
  s.pushesStarted = 6;
  s.pushesAcknowledged = 4;
  s.pushesGivenUp = 1;
  s.pushesDroppedWhileFull = 3;
  s.brokerConnected = true;
  // Index 1 is rendered as mail here but as outgoing for the held bytes below, so the two arrays
  // do not share one order of queues.
  s.queueReported[1] = true;
  s.queueDepths[1] = 2;
  s.heldBytesReported[1] = true;
  s.heldBytes[1] = 3145728;
  s.residentMemoryBytes = 12345678;
  return s;
}

TEST(TextFormat, SamplesCarryTheirValues) {
  const std::string text = renderText(sample());
  const auto rendered = lines(text);
  // Whole lines are compared, so a value of 19 cannot pass for an expected 1.
  const std::set<std::string> all(rendered.begin(), rendered.end());
  for (const char* expected : {
           "tarnvale_messages_received_total{kind=\"notify/boot\"} 100",
           "tarnvale_messages_received_total{kind=\"report/config\"} 0",
           "tarnvale_handler_errors_total 3",
           "tarnvale_boot_replies_total{code=\"0\"} 10",
           "tarnvale_boot_replies_total{code=\"1\"} 80",
           "tarnvale_boot_replies_total{code=\"2\"} 9",
           "tarnvale_boot_replies_total{code=\"4\"} 1",
           "tarnvale_boot_replies_total{code=\"other\"} 0",
           "tarnvale_db_statements_total 250",
           "tarnvale_db_errors_total 2",
           "tarnvale_db_statement_duration_seconds_bucket{le=\"0.0005\"} 200",
           "tarnvale_db_statement_duration_seconds_bucket{le=\"0.001\"} 200",
           "tarnvale_db_statement_duration_seconds_bucket{le=\"0.0025\"} 245",
           "tarnvale_db_statement_duration_seconds_bucket{le=\"2.5\"} 245",
           "tarnvale_db_statement_duration_seconds_bucket{le=\"+Inf\"} 250",
           "tarnvale_db_statement_duration_seconds_sum 0.75",
           "tarnvale_db_statement_duration_seconds_count 250",
           "tarnvale_mails_queued_total 9",
           "tarnvale_mails_sent_total 8",
           "tarnvale_mails_failed_total 1",
           "tarnvale_alerts_mailed_total 7",
           "tarnvale_alerts_suppressed_total 19",
           "tarnvale_alerts_dropped_total 2",
           "tarnvale_pushes_started_total 6",
           "tarnvale_pushes_acknowledged_total 4",
           "tarnvale_pushes_given_up_total 1",
           "tarnvale_pushes_dropped_total 3",
           "tarnvale_pushes_running 1",
           "tarnvale_broker_connected 1",
           "tarnvale_queue_depth{queue=\"mail\"} 2",
           "tarnvale_queue_bytes{queue=\"outgoing\"} 3145728",
           "tarnvale_resident_memory_bytes 12345678",
       }) {
    EXPECT_TRUE(all.count(expected)) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("queue=\"delivery\""), std::string::npos) << "a queue that never reported is left out";
}

TEST(TextFormat, EveryFamilyIsDeclaredOnceBeforeItsSamples) {
  static const std::regex kHelp(R"(^# HELP (tarnvale_[a-z_]+) \S.*$)");
  static const std::regex kType(R"(^# TYPE (tarnvale_[a-z_]+) (counter|gauge|histogram)$)");
  // At most one label, and a value that starts with a digit: a minus sign or NaN fails, while +Inf
  // may still stand inside a label.
  static const std::regex kSample(R"(^(tarnvale_[a-z_]+)(\{[a-z]+="[^"\\\n]*"\})? [0-9][0-9.e+-]*$)");
  for (const Snapshot& s : {Snapshot{}, sample()}) {
    std::set<std::string> declared;
    std::string current;
    for (const auto& line : lines(renderText(s))) {
      SCOPED_TRACE(line);
      std::smatch m;
      if (std::regex_match(line, m, kHelp)) {
        EXPECT_TRUE(declared.insert(m[1]).second) << "declared twice";
        current = m[1];
      } else if (std::regex_match(line, m, kType)) {
        EXPECT_EQ(m[1], current);
      } else {
        ASSERT_TRUE(std::regex_match(line, m, kSample));
        const std::string name = m[1];
        // A prefix is enough, because a histogram's samples add _bucket, _sum or _count to the
        // family name.
        EXPECT_EQ(name.rfind(current, 0), 0U) << "sample outside its family";
      }
    }
  }
}

TEST(TextFormat, NoRunningPushesWhenMoreEndedThanStarted) {
  // The three push counters are read one after another; a scrape between a
  // start and its end must not show a negative or huge gauge.
  Snapshot s;
  s.pushesStarted = 1;
  s.pushesAcknowledged = 1;
  s.pushesGivenUp = 1;
  // 1 - 1 - 1 would be -1, so the gauge has to stop at 0. The newlines on both sides tie the match
  // to one whole line.
  EXPECT_NE(renderText(s).find("\ntarnvale_pushes_running 0\n"), std::string::npos);
}

TEST(TextFormat, RolloutsByStateOnlyWhereTheServiceDrivesThem) {
  Snapshot s;
  EXPECT_EQ(renderText(s).find("tarnvale_rollout"), std::string::npos) << "no rollout tables, no rollout lines";
  s.rolloutsReported = true;
  // In the order running, paused, stopped, aborted, done; the 0 for stopped must still give a line
  // once rolloutsReported is set.
  s.rollouts = {2, 1, 0, 3, 5};
  s.rolloutDevicesAcknowledged = 7;
  s.rolloutDevicesFailed = 1;
  const std::string text = renderText(s);
  for (const char* expected :
       {"\ntarnvale_rollouts{state=\"running\"} 2\n", "\ntarnvale_rollouts{state=\"paused\"} 1\n",
        "\ntarnvale_rollouts{state=\"stopped\"} 0\n", "\ntarnvale_rollouts{state=\"aborted\"} 3\n",
        "\ntarnvale_rollouts{state=\"done\"} 5\n", "\ntarnvale_rollout_devices_acknowledged_total 7\n",
        "\ntarnvale_rollout_devices_failed_total 1\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << text;
  }
}

}  // namespace
}  // namespace tarnvale::metrics
