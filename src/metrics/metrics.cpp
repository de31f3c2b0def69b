#include "metrics/metrics.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "logging/logger.h"

namespace tarnvale::metrics {
namespace {

using Counter = std::atomic<std::uint64_t>;

struct State {
  std::array<Counter, kTopicKinds.size()> messagesReceived{};
  Counter handlerErrors{0};
  std::array<Counter, kAdmissionCodes.size() + 1> bootReplies{};
  Counter dbStatements{0};
  Counter dbErrors{0};
  std::array<Counter, kLatencyBounds.size() + 1> dbLatencyBuckets{};
  Counter dbLatencySumNanos{0};
  Counter mailsQueued{0};
  Counter mailsSent{0};
  Counter mailsFailed{0};
  Counter pushesStarted{0};
  Counter pushesAcknowledged{0};
  Counter pushesGivenUp{0};
  std::atomic<bool> brokerConnected{false};
  std::array<std::atomic<std::int64_t>, kQueueNames.size()> queueDepths{};
  std::array<std::atomic<bool>, kQueueNames.size()> queueReported{};
};

State& state() {
  static State s;
  return s;
}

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
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace

void messageReceived(std::string_view topic) { add(state().messagesReceived[topicKindIndex(topic)]); }

HandlerRun::HandlerRun(std::string_view topic) : errorsBefore_(logging::errorEntriesOnThisThread()) {
  messageReceived(topic);
}

HandlerRun::~HandlerRun() {
  if (logging::errorEntriesOnThisThread() != errorsBefore_) add(state().handlerErrors);
}

void bootReplied(std::int64_t code) {
  std::size_t slot = kAdmissionCodes.size();
  for (std::size_t i = 0; i < kAdmissionCodes.size(); ++i) {
    if (kAdmissionCodes[i] == code) slot = i;
  }
  add(state().bootReplies[slot]);
}

void databaseStatement(std::chrono::steady_clock::duration elapsed, bool failed) {
  State& s = state();
  add(s.dbStatements);
  if (failed) add(s.dbErrors);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::size_t bucket = kLatencyBounds.size();
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    if (seconds <= kLatencyBounds[i]) {
      bucket = i;
      break;
    }
  }
  add(s.dbLatencyBuckets[bucket]);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  s.dbLatencySumNanos.fetch_add(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, std::memory_order_relaxed);
}

void mailQueued() { add(state().mailsQueued); }
void mailSent() { add(state().mailsSent); }
void mailFailed() { add(state().mailsFailed); }
void pushStarted() { add(state().pushesStarted); }
void pushAcknowledged() { add(state().pushesAcknowledged); }
void pushGivenUp() { add(state().pushesGivenUp); }
void brokerConnected(bool up) { state().brokerConnected.store(up, std::memory_order_relaxed); }

void setQueueDepth(Queue queue, std::int64_t depth) {
  const auto i = static_cast<std::size_t>(queue);
  state().queueDepths[i].store(depth, std::memory_order_relaxed);
  state().queueReported[i].store(true, std::memory_order_relaxed);
}

std::uint64_t Snapshot::messagesHandled() const {
  std::uint64_t total = 0;
  for (const auto n : messagesReceived) total += n;
  return total;
}

Snapshot snapshot() {
  const State& s = state();
  Snapshot out;
  for (std::size_t i = 0; i < out.messagesReceived.size(); ++i) out.messagesReceived[i] = read(s.messagesReceived[i]);
  out.handlerErrors = read(s.handlerErrors);
  for (std::size_t i = 0; i < out.bootReplies.size(); ++i) out.bootReplies[i] = read(s.bootReplies[i]);
  out.dbStatements = read(s.dbStatements);
  out.dbErrors = read(s.dbErrors);
  for (std::size_t i = 0; i < out.dbLatencyBuckets.size(); ++i) out.dbLatencyBuckets[i] = read(s.dbLatencyBuckets[i]);
  out.dbLatencySumSeconds = static_cast<double>(read(s.dbLatencySumNanos)) / 1e9;
  out.mailsQueued = read(s.mailsQueued);
  out.mailsSent = read(s.mailsSent);
  out.mailsFailed = read(s.mailsFailed);
  out.pushesStarted = read(s.pushesStarted);
  out.pushesAcknowledged = read(s.pushesAcknowledged);
  out.pushesGivenUp = read(s.pushesGivenUp);
  out.brokerConnected = s.brokerConnected.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < out.queueDepths.size(); ++i) {
    out.queueDepths[i] = s.queueDepths[i].load(std::memory_order_relaxed);
    out.queueReported[i] = s.queueReported[i].load(std::memory_order_relaxed);
  }
  out.residentMemoryBytes = residentMemoryBytes();
  return out;
}

void resetForTests() {
  State& s = state();
  const auto zero = [](auto& c) { c.store(0, std::memory_order_relaxed); };
  for (auto& c : s.messagesReceived) zero(c);
  for (auto& c : s.bootReplies) zero(c);
  for (auto& c : s.dbLatencyBuckets) zero(c);
  for (auto& c : s.queueDepths) zero(c);
  for (auto& c : s.queueReported) c.store(false, std::memory_order_relaxed);
  for (Counter* c : {&s.handlerErrors, &s.dbStatements, &s.dbErrors, &s.dbLatencySumNanos, &s.mailsQueued, &s.mailsSent,
                     &s.mailsFailed, &s.pushesStarted, &s.pushesAcknowledged, &s.pushesGivenUp}) {
    zero(*c);
  }
  s.brokerConnected.store(false, std::memory_order_relaxed);
}

}  // namespace tarnvale::metrics
