#pragma once
// The publications handed to the client library and not yet completed with
// the broker, kept so that they can go out again on a new session, and
// those made while no connection stands, kept until one does. Safe from
// any thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"

namespace tarnvale::mqtt {

struct Publication {
  std::uint64_t order = 0;  // the order they were made in
  std::string topic;
  int qos = 0;
  bool retained = false;
  std::string bytes;
};

class PublicationLedger {
 public:
  // Deadlines are on `clock`.
  explicit PublicationLedger(Clock& clock) : clock_(clock) {}

  // A publication in the order of the calls.
  Publication make(std::string topic, int qos, bool retained, std::string bytes);

  // Hands `publication` to the library through `send`, which answers the
  // library's id, or nothing when the library refused it (then it is not
  // kept). Under the ledger's lock, so that the broker's completion of that
  // id cannot come before it is recorded.
  using Send = std::function<std::optional<int>(const Publication&)>;
  bool handOver(Publication publication, const Send& send);
  // Kept until the next connection (QoS 1 and 2 only; the caller says so).
  void keepForConnection(Publication publication);
  // Hands over what was kept for the connection, in order.
  void handOverKept(const Send& send);
  // The broker completed `id`. Ids are 16 bits: of several publications
  // with one id, the oldest is done.
  void completed(int id);
  // The session is gone: what the library held goes out again on the next
  // one, in its order, after what was already kept. A QoS 0 message that
  // was not written is gone with its connection.
  void sessionLost();
  // Publications not yet completed, kept ones included.
  std::size_t unfinished() const;
  // Their bytes: topics and payloads.
  std::size_t heldBytes() const;
  // Waits until none is left, at most until `deadline`; true when none is.
  bool waitUntilEmpty(Clock::time_point deadline) const;

 private:
  void settle();  // under mu_
  static std::size_t sizeOf(const Publication& p) { return p.topic.size() + p.bytes.size(); }

  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any drained_;
  std::uint64_t nextOrder_ = 0;                           // guarded by mu_
  std::unordered_multimap<int, Publication> handedOver_;  // guarded by mu_
  std::vector<Publication> kept_;                         // guarded by mu_
  std::size_t bytes_ = 0;                                 // of both; guarded by mu_
};

}  // namespace tarnvale::mqtt
