/*
 * Counts held messages and bytes in two relaxed atomics; each release must match an earlier take,
 * since the unsigned counters would wrap below zero.
 */
#include "mqtt/intake_budget.h"

namespace tarnvale::mqtt {

void IntakeBudget::take(std::size_t bytes) {
  messages_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void IntakeBudget::release(std::size_t bytes, std::size_t messages) {
  messages_.fetch_sub(messages, std::memory_order_relaxed);
  bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool IntakeBudget::full(std::size_t heldBefore) const {
  const std::size_t held = bytes();
  if (messages() >= bounds_.messages || held >= bounds_.bytes) return true;
  // With a bound of 64 MiB, 10 MiB here and 54 MiB before the intake are full; with no message
  // here, those 54 MiB alone are not.
  return messages() > 0 && held + heldBefore >= bounds_.bytes;
}

}  // namespace tarnvale::mqtt
