#pragma once
// What every handler works with, handed down by start-up: the store, where
// to publish, where to raise alerts, the running policy file pushes, the
// counters, the clock of outgoing records and the accepted modem revisions.
// Tests hand in fakes.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "handlers/push_scheduler.h"
#include "mail/alerts.h"
#include "metrics/metrics.h"
#include "mqtt/publisher.h"
#include "service/db.h"
#include "service/push_locks.h"

namespace tarnvale::handlers {

struct Context {
  service::DB& store;
  mqtt::Publisher& publisher;
  mail::Alerts& alerts;
  PushScheduler& pushes;
  // Held by a push for its whole life, so that no other instance pushes the
  // same file kind to the same device meanwhile.
  service::PushLocks& pushLocks;
  // Whole seconds since 1970-01-01 UTC: the "timestamp" of outgoing records.
  std::function<std::int64_t()> clock;
  metrics::Metrics& metrics;
  // The modem firmware revisions a device may report without an alert.
  std::span<const std::string_view> modemRevisions;
};

}  // namespace tarnvale::handlers
