/*
 * Renders one metrics snapshot as text for a scraper. renderText owns a single string and the
 * Writer appends to it by reference, so the output has exactly the order of the calls. A family's
 * HELP and TYPE lines must come first and its samples directly after them, before the next family
 * starts; single does both steps for a metric with one unlabelled value. Parts the snapshot marks
 * as not reported are left out instead of being shown as zero.
 */
#include "metrics/text_format.h"

#include <fmt/format.h>

#include <iterator>

namespace tarnvale::metrics {
namespace {

// Holds a reference, not a copy, so the string must outlive the writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP tarnvale_{} {}\n# TYPE tarnvale_{} {}\n", name, help, name, type);
  }
  template <class Value>
  void sample(std::string_view name, Value value) {
    fmt::format_to(std::back_inserter(out_), "tarnvale_{} {}\n", name, value);
  }
  // Label values here are fixed texts of the service: nothing to escape.
  template <class Value>
  void sample(std::string_view name, std::string_view label, std::string_view labelValue, Value value) {
    // Doubled braces are fmt's escape for literal ones: name "rollouts", label "state", label
    // value "x" and value 3 give tarnvale_rollouts{state="x"} 3.
    fmt::format_to(std::back_inserter(out_), "tarnvale_{}{{{}=\"{}\"}} {}\n", name, label, labelValue, value);
  }
  template <class Value>
  void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
    family(name, type, help);
    sample(name, value);
  }

 private:
  std::string& out_;
};

}  // namespace

std::string renderText(const Snapshot& s) {
  std::string out;
  // Only saves reallocations; longer output still grows the string.
  out.reserve(4096);
  Writer w(out);

  w.family("messages_received_total", "counter", "Device messages taken from the broker, by topic kind.");
  // Names and counts are paired by index alone, so both arrays must keep the same order.
  for (std::size_t i = 0; i < kTopicKinds.size(); ++i) {
    w.sample("messages_received_total", "kind", kTopicKinds[i], s.messagesReceived[i]);
  }
  w.single("handler_errors_total", "counter", "Device messages whose handling reported an error.", s.handlerErrors);

  w.family("boot_replies_total", "counter", "Boot replies sent, by admission code.");
  for (std::size_t i = 0; i < kAdmissionCodes.size(); ++i) {
    w.sample("boot_replies_total", "code", fmt::format("{}", kAdmissionCodes[i]), s.bootReplies[i]);
  }
  // The last slot stands for codes outside the list. It must lie beyond the slots the loop wrote,
  // or its count would appear twice.
  w.sample("boot_replies_total", "code", "other", s.bootReplies.back());

  w.single("db_statements_total", "counter", "Database statements run.", s.dbStatements);
  w.single("db_errors_total", "counter", "Database statements that failed (a read that finds no row is no failure).",
           s.dbErrors);
  w.family("db_statement_duration_seconds", "histogram", "Time from sending a database statement to its result.");
  // The snapshot counts each bucket on its own, while the format wants every bucket to include the
  // smaller ones. Counts of 3, 2 and a last slot of 1 are written as 3, 5 and, for +Inf, 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    cumulative += s.dbLatencyBuckets[i];
    w.sample("db_statement_duration_seconds_bucket", "le", fmt::format("{}", kLatencyBounds[i]), cumulative);
  }
  cumulative += s.dbLatencyBuckets.back();
  w.sample("db_statement_duration_seconds_bucket", "le", "+Inf", cumulative);
  w.sample("db_statement_duration_seconds_sum", s.dbLatencySumSeconds);
  // Reuses the running total, so the count equals the +Inf bucket, as a histogram requires.
  w.sample("db_statement_duration_seconds_count", cumulative);

  w.single("mails_queued_total", "counter", "Alert mails handed over for sending.", s.mailsQueued);
  w.single("mails_sent_total", "counter", "Alert mails the relay accepted.", s.mailsSent);
  w.single("mails_failed_total", "counter", "Alert mails that could not be sent.", s.mailsFailed);
  w.single("alerts_mailed_total", "counter", "Alerts handed over for a mail of their own.", s.alertsMailed);
  w.single("alerts_suppressed_total", "counter", "Alerts counted in an alert window instead of mailed.",
           s.alertsSuppressed);
  w.single("alerts_dropped_total", "counter", "Alerts dropped because the mail queue was full.", s.alertsDropped);

  w.single("pushes_started_total", "counter", "Policy file pushes started.", s.pushesStarted);
  w.single("pushes_acknowledged_total", "counter", "Policy file pushes the device acknowledged.", s.pushesAcknowledged);
  w.single("pushes_given_up_total", "counter", "Policy file pushes given up unacknowledged.", s.pushesGivenUp);
  w.single("pushes_dropped_total", "counter",
           "Digest reports that would have started a push, dropped because maxPushes pushes were running.",
           s.pushesDroppedWhileFull);
  const std::uint64_t ended = s.pushesAcknowledged + s.pushesGivenUp;
  // With 10 started, 6 acknowledged and 1 given up, 3 are running. The comparison guards the
  // unsigned subtraction: if more had ended than started, it would wrap to a huge number, so 0 is
  // written.
  w.single("pushes_running", "gauge", "Policy file pushes under way.",
           s.pushesStarted > ended ? s.pushesStarted - ended : 0);

  if (s.rolloutsReported) {
    w.family("rollouts", "gauge", "Policy file rollouts in the database, by state.");
    for (std::size_t i = 0; i < kRolloutStateNames.size(); ++i) {
      w.sample("rollouts", "state", kRolloutStateNames[i], s.rollouts[i]);
    }
    w.single("rollout_devices_acknowledged_total", "counter", "Rollout devices that acknowledged the new file.",
             s.rolloutDevicesAcknowledged);
    w.single("rollout_devices_failed_total", "counter", "Rollout devices whose push failed.", s.rolloutDevicesFailed);
  }

  // Converted to a number because fmt would print a bool as true or false, which is no valid
  // sample value.
  w.single("broker_connected", "gauge", "1 while the broker connection is up, else 0.", s.brokerConnected ? 1 : 0);

  bool anyQueue = false;
  for (std::size_t i = 0; i < kQueueNames.size(); ++i) {
    if (!s.queueReported[i]) continue;
    // The header waits for the first reported queue, so it is written once, and not at all when no
    // queue reports.
    if (!anyQueue) w.family("queue_depth", "gauge", "Items waiting in an internal queue.");
    anyQueue = true;
    w.sample("queue_depth", "queue", kQueueNames[i], s.queueDepths[i]);
  }

  bool anyHolder = false;
  for (std::size_t i = 0; i < kHeldBytesNames.size(); ++i) {
    if (!s.heldBytesReported[i]) continue;
    // Same rule as for queue_depth: one header, and only if a sample follows.
    if (!anyHolder) {
      w.family("queue_bytes", "gauge",
               "Message bytes held: received payloads in the delivery lanes, publications not yet completed with "
               "the broker.");
    }
    anyHolder = true;
    w.sample("queue_bytes", "queue", kHeldBytesNames[i], s.heldBytes[i]);
  }

  w.single("intake_paused_seconds_total", "counter",
           "Time the broker client read nothing from the broker because the lanes were full.", s.intakePausedSeconds);

  w.single("resident_memory_bytes", "gauge", "Resident memory of the process.", s.residentMemoryBytes);
  return out;
}

}  // namespace tarnvale::metrics
