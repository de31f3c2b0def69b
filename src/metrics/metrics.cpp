/*
 * Counts events in atomics as they happen and copies them into a plain Snapshot when asked. The
 * recording methods pick a slot where an array is involved, then add or store, with no mutex.
 * Durations are summed as whole nanoseconds and turned into seconds on reading. Some gauges carry
 * a reported flag, which snapshot() copies beside the value so that a reader can tell zero from
 * never set.
 */
#include "metrics/metrics.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "logging/logger.h"

namespace tarnvale::metrics {
namespace {

using Counter = std::atomic<std::uint64_t>;

// Relaxed order is enough: no increment is lost, and no other data is published through a counter.
void add(Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }

// Resident set size from /proc/self/statm (pages), 0 when unreadable.
std::uint64_t residentMemoryBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int fields = std::fscanf(statm, "%llu %llu", &size, &resident);
  (void)std::fclose(statm);  // read-only: nothing to lose
  if (fields != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  // Pages times page size: 2,560 pages of 4,096 bytes give 10,485,760.
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace

// Both overloads count into one array, so a message must go through just one of them.
void Metrics::messageReceived(protocol::TopicKind kind) { add(messagesReceived_[protocol::indexOf(kind)]); }

void Metrics::messageReceived(std::string_view topic) { add(messagesReceived_[topicKindIndex(topic)]); }

void Metrics::handlerFailed() { add(handlerErrors_); }

// The slot starts at the extra last element and moves only on a match: code 4 lands in slot 3,
// while code 3 has no entry and lands in slot 4.
void Metrics::bootReplied(std::int64_t code) {
  std::size_t slot = kAdmissionCodes.size();
  for (std::size_t i = 0; i < kAdmissionCodes.size(); ++i) {
    if (kAdmissionCodes[i] == code) slot = i;
  }
  add(bootReplies_[slot]);
}

// A failed statement counts in both totals, and its time enters the histogram too. Bounds are
// inclusive and the first that fits wins: 3 ms passes 0.0025 and lands in bucket 3 (0.005); 3 s
// passes them all and lands in bucket 12. Each bucket holds its own count, not a running sum.
void Metrics::databaseStatement(std::chrono::steady_clock::duration elapsed, bool failed) {
  add(dbStatements_);
  if (failed) add(dbErrors_);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::size_t bucket = kLatencyBounds.size();
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    if (seconds <= kLatencyBounds[i]) {
      bucket = i;
      break;
    }
  }
  add(dbLatencyBuckets_[bucket]);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative duration adds 0; cast to unsigned, it would wrap to a huge number.
  dbLatencySumNanos_.fetch_add(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, std::memory_order_relaxed);
}

void Metrics::mailQueued() { add(mailsQueued_); }
void Metrics::mailSent() { add(mailsSent_); }
void Metrics::mailFailed() { add(mailsFailed_); }
void Metrics::alertMailed() { add(alertsMailed_); }
void Metrics::alertSuppressed() { add(alertsSuppressed_); }
void Metrics::alertDropped() { add(alertsDropped_); }
void Metrics::pushStarted() { add(pushesStarted_); }
void Metrics::pushAcknowledged() { add(pushesAcknowledged_); }
void Metrics::pushGivenUp() { add(pushesGivenUp_); }
void Metrics::pushDroppedWhileFull() { add(pushesDroppedWhileFull_); }
void Metrics::rolloutDeviceAcknowledged() { add(rolloutDevicesAcknowledged_); }
void Metrics::rolloutDeviceFailed() { add(rolloutDevicesFailed_); }

// Replaces the previous numbers rather than adding to them. The flag is never cleared, so five
// zeros stay distinct from no report at all.
void Metrics::setRollouts(const std::array<std::uint64_t, kRolloutStateNames.size()>& byState) {
  for (std::size_t i = 0; i < byState.size(); ++i) rollouts_[i].store(byState[i], std::memory_order_relaxed);
  rolloutsReported_.store(true, std::memory_order_relaxed);
}
void Metrics::brokerConnected(bool up) { brokerConnected_.store(up, std::memory_order_relaxed); }

// The enum's value is the array index, so a new Queue value needs an entry in kQueueNames, whose
// size sets the arrays' length.
void Metrics::setQueueDepth(Queue queue, std::int64_t depth) {
  const auto i = static_cast<std::size_t>(queue);
  queueDepths_[i].store(depth, std::memory_order_relaxed);
  queueReported_[i].store(true, std::memory_order_relaxed);
}

void Metrics::setHeldBytes(HeldBytes holder, std::uint64_t bytes) {
  const auto i = static_cast<std::size_t>(holder);
  heldBytes_[i].store(bytes, std::memory_order_relaxed);
  heldBytesReported_[i].store(true, std::memory_order_relaxed);
}

void Metrics::intakePaused(std::chrono::steady_clock::duration paused) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(paused).count();
  intakePausedNanos_.fetch_add(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, std::memory_order_relaxed);
}

std::uint64_t Snapshot::messagesHandled() const {
  std::uint64_t total = 0;
  for (const auto n : messagesReceived) total += n;
  return total;
}

// Each value is loaded on its own while other threads keep counting, so related numbers may differ
// slightly: dbStatements can miss a statement that the buckets already hold.
Snapshot Metrics::snapshot() const {
  Snapshot out;
  for (std::size_t i = 0; i < out.messagesReceived.size(); ++i) out.messagesReceived[i] = read(messagesReceived_[i]);
  out.handlerErrors = read(handlerErrors_);
  for (std::size_t i = 0; i < out.bootReplies.size(); ++i) out.bootReplies[i] = read(bootReplies_[i]);
  out.dbStatements = read(dbStatements_);
  out.dbErrors = read(dbErrors_);
  for (std::size_t i = 0; i < out.dbLatencyBuckets.size(); ++i) out.dbLatencyBuckets[i] = read(dbLatencyBuckets_[i]);
  out.dbLatencySumSeconds = static_cast<double>(read(dbLatencySumNanos_)) / 1e9;
  out.mailsQueued = read(mailsQueued_);
  out.mailsSent = read(mailsSent_);
  out.mailsFailed = read(mailsFailed_);
  out.alertsMailed = read(alertsMailed_);
  out.alertsSuppressed = read(alertsSuppressed_);
  out.alertsDropped = read(alertsDropped_);
  out.pushesStarted = read(pushesStarted_);
  out.pushesAcknowledged = read(pushesAcknowledged_);
  out.pushesGivenUp = read(pushesGivenUp_);
  out.pushesDroppedWhileFull = read(pushesDroppedWhileFull_);
  out.rolloutDevicesAcknowledged = read(rolloutDevicesAcknowledged_);
  out.rolloutDevicesFailed = read(rolloutDevicesFailed_);
  for (std::size_t i = 0; i < out.rollouts.size(); ++i) out.rollouts[i] = rollouts_[i].load(std::memory_order_relaxed);
  out.rolloutsReported = rolloutsReported_.load(std::memory_order_relaxed);
  out.brokerConnected = brokerConnected_.load(std::memory_order_relaxed);
  out.intakePausedSeconds = static_cast<double>(read(intakePausedNanos_)) / 1e9;
  for (std::size_t i = 0; i < out.queueDepths.size(); ++i) {
    out.queueDepths[i] = queueDepths_[i].load(std::memory_order_relaxed);
    out.queueReported[i] = queueReported_[i].load(std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < out.heldBytes.size(); ++i) {
    out.heldBytes[i] = heldBytes_[i].load(std::memory_order_relaxed);
    out.heldBytesReported[i] = heldBytesReported_[i].load(std::memory_order_relaxed);
  }
  // Measured at this moment, not kept by a hook; it costs a read of /proc for each snapshot.
  out.residentMemoryBytes = residentMemoryBytes();
  return out;
}

}  // namespace tarnvale::metrics
