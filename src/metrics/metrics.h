#pragma once
// The service's counters and gauges. Every hook is a few relaxed atomic
// operations, callable from any thread; they count whether or not the
// exporter is on. A scrape reads a snapshot and never takes a lock that the
// message path holds.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/topic_kind.h"

namespace tarnvale::metrics {

// Boot admission codes that get a label of their own; others count as "other".
inline constexpr std::array<std::int64_t, 4> kAdmissionCodes = {0, 1, 2, 4};

// Upper bounds (seconds) of the database latency buckets; +Inf follows.
inline constexpr std::array<double, 12> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                          0.05,   0.1,   0.25,   0.5,   1,    2.5};

// The states a rollout is counted in; same order as rollout::RolloutState.
inline constexpr std::array<std::string_view, 5> kRolloutStateNames = {"running", "paused", "stopped", "aborted",
                                                                       "done"};

enum class Queue : std::size_t { Delivery, Mail };
inline constexpr std::array<std::string_view, 2> kQueueNames = {"delivery", "mail"};

// Where the service holds message bytes: received payloads in the delivery
// lanes, and publications not yet completed with the broker.
enum class HeldBytes : std::size_t { Delivery, Outgoing };
inline constexpr std::array<std::string_view, 2> kHeldBytesNames = {"delivery", "outgoing"};

struct Snapshot;

// The service's counters, owned by the service and handed to whatever counts.
class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One device message taken from the broker, counted by its topic's kind.
  void messageReceived(protocol::TopicKind kind);
  void messageReceived(std::string_view topic);  // a topic not yet taken apart
  // A handler run that logged an error.
  void handlerFailed();
  void bootReplied(std::int64_t code);
  // One database statement; `failed` leaves out "no row" answers.
  void databaseStatement(std::chrono::steady_clock::duration elapsed, bool failed);
  void mailQueued();
  void mailSent();
  void mailFailed();
  // Raised alerts: mailed on their own, counted in an alert window, or
  // dropped because the mail queue was full (or closed for the stop).
  void alertMailed();
  void alertSuppressed();
  void alertDropped();
  void pushStarted();
  void pushAcknowledged();
  void pushGivenUp();
  // A digest report that would have started a push, dropped because the
  // most pushes that may run ("maxPushes") were running.
  void pushDroppedWhileFull();
  // A rollout's device ended acknowledged or failed.
  void rolloutDeviceAcknowledged();
  void rolloutDeviceFailed();
  // How many rollouts the database holds in each state (kRolloutStateNames order).
  void setRollouts(const std::array<std::uint64_t, kRolloutStateNames.size()>& byState);
  void brokerConnected(bool up);
  // A queue reports its depth; queues that never do are not exported.
  void setQueueDepth(Queue queue, std::int64_t depth);
  // A holder reports its bytes; holders that never do are not exported.
  void setHeldBytes(HeldBytes holder, std::uint64_t bytes);
  // The broker client read nothing for this long: the lanes were full.
  void intakePaused(std::chrono::steady_clock::duration paused);

  Snapshot snapshot() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  std::array<Counter, kTopicKinds.size()> messagesReceived_{};
  Counter handlerErrors_{0};
  std::array<Counter, kAdmissionCodes.size() + 1> bootReplies_{};
  Counter dbStatements_{0};
  Counter dbErrors_{0};
  std::array<Counter, kLatencyBounds.size() + 1> dbLatencyBuckets_{};
  Counter dbLatencySumNanos_{0};
  Counter mailsQueued_{0};
  Counter mailsSent_{0};
  Counter mailsFailed_{0};
  Counter alertsMailed_{0};
  Counter alertsSuppressed_{0};
  Counter alertsDropped_{0};
  Counter pushesStarted_{0};
  Counter pushesAcknowledged_{0};
  Counter pushesGivenUp_{0};
  Counter pushesDroppedWhileFull_{0};
  Counter rolloutDevicesAcknowledged_{0};
  Counter rolloutDevicesFailed_{0};
  std::array<std::atomic<std::uint64_t>, kRolloutStateNames.size()> rollouts_{};
  std::atomic<bool> rolloutsReported_{false};
  std::atomic<bool> brokerConnected_{false};
  Counter intakePausedNanos_{0};
  std::array<std::atomic<std::int64_t>, kQueueNames.size()> queueDepths_{};
  std::array<std::atomic<bool>, kQueueNames.size()> queueReported_{};
  std::array<std::atomic<std::uint64_t>, kHeldBytesNames.size()> heldBytes_{};
  std::array<std::atomic<bool>, kHeldBytesNames.size()> heldBytesReported_{};
};

// --- reading ---------------------------------------------------------------

struct Snapshot {
  std::array<std::uint64_t, kTopicKinds.size()> messagesReceived{};
  std::uint64_t handlerErrors = 0;
  std::array<std::uint64_t, kAdmissionCodes.size() + 1> bootReplies{};  // last: other codes
  std::uint64_t dbStatements = 0;
  std::uint64_t dbErrors = 0;
  std::array<std::uint64_t, kLatencyBounds.size() + 1> dbLatencyBuckets{};  // not cumulative; last: +Inf
  double dbLatencySumSeconds = 0;
  std::uint64_t mailsQueued = 0;
  std::uint64_t mailsSent = 0;
  std::uint64_t mailsFailed = 0;
  std::uint64_t alertsMailed = 0;
  std::uint64_t alertsSuppressed = 0;
  std::uint64_t alertsDropped = 0;
  std::uint64_t pushesStarted = 0;
  std::uint64_t pushesAcknowledged = 0;
  std::uint64_t pushesGivenUp = 0;
  std::uint64_t pushesDroppedWhileFull = 0;
  std::uint64_t rolloutDevicesAcknowledged = 0;
  std::uint64_t rolloutDevicesFailed = 0;
  std::array<std::uint64_t, kRolloutStateNames.size()> rollouts{};
  bool rolloutsReported = false;  // the service drives rollouts
  bool brokerConnected = false;
  double intakePausedSeconds = 0;
  std::array<std::int64_t, kQueueNames.size()> queueDepths{};
  std::array<bool, kQueueNames.size()> queueReported{};
  std::array<std::uint64_t, kHeldBytesNames.size()> heldBytes{};
  std::array<bool, kHeldBytesNames.size()> heldBytesReported{};
  std::uint64_t residentMemoryBytes = 0;  // 0 when unknown

  std::uint64_t messagesHandled() const;
};

}  // namespace tarnvale::metrics
