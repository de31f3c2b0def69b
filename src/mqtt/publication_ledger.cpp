/*
 * Tracks publications through two containers under one mutex: kept_ holds those waiting for a
 * connection, handedOver_ those the library has accepted, keyed by its id. A lost session moves
 * unfinished QoS 1 and 2 entries back to kept_, and handOverKept() sends them again. bytes_
 * changes only when an entry joins or leaves the ledger, not when it moves between the two. The
 * paths that can empty both containers end in settle(), which wakes waitUntilEmpty().
 */
#include "mqtt/publication_ledger.h"

#include <algorithm>
#include <utility>

namespace tarnvale::mqtt {

Publication PublicationLedger::make(std::string topic, int qos, bool retained, std::string bytes) {
  std::lock_guard lock(mu_);
  return {nextOrder_++, std::move(topic), qos, retained, std::move(bytes)};
}

bool PublicationLedger::handOver(Publication publication, const Send& send) {
  std::lock_guard lock(mu_);
  const auto id = send(publication);
  if (!id) return false;
  // Counted before the move below, which may leave the strings empty.
  bytes_ += sizeOf(publication);
  handedOver_.emplace(*id, std::move(publication));
  return true;
}

void PublicationLedger::handOverKept(const Send& send) {
  std::lock_guard lock(mu_);
  for (auto& publication : kept_) {
    if (const auto id = send(publication)) {
      handedOver_.emplace(*id, std::move(publication));
    } else {
      bytes_ -= sizeOf(publication);
    }
  }
  kept_.clear();
  settle();
}

void PublicationLedger::keepForConnection(Publication publication) {
  std::lock_guard lock(mu_);
  bytes_ += sizeOf(publication);
  kept_.push_back(std::move(publication));
}

void PublicationLedger::completed(int id) {
  std::lock_guard lock(mu_);
  auto [first, last] = handedOver_.equal_range(id);
  // Equal ids have no useful order in the map, so the lowest order is searched for; an id with no
  // entry gives done == last and changes nothing.
  auto done =
      std::min_element(first, last, [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  if (done != last) {
    bytes_ -= sizeOf(done->second);
    handedOver_.erase(done);
  }
  settle();
}

void PublicationLedger::sessionLost() {
  std::lock_guard lock(mu_);
  for (auto& [id, publication] : handedOver_) {
    if (publication.qos > 0) {
      kept_.push_back(std::move(publication));
    } else {
      bytes_ -= sizeOf(publication);
    }
  }
  handedOver_.clear();
  // The hash map gives entries back in arbitrary order, so both groups are sorted together: 7
  // already kept and 6, 5 returned go out as 5, 6, 7.
  std::ranges::sort(kept_, {}, &Publication::order);
  settle();
}

std::size_t PublicationLedger::unfinished() const {
  std::lock_guard lock(mu_);
  return handedOver_.size() + kept_.size();
}

std::size_t PublicationLedger::heldBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool PublicationLedger::waitUntilEmpty(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return clock_.waitUntil(lock, drained_, {}, deadline, [this] { return handedOver_.empty() && kept_.empty(); });
}

void PublicationLedger::settle() {
  if (handedOver_.empty() && kept_.empty()) drained_.notify_all();
}

}  // namespace tarnvale::mqtt
