#pragma once
// What every handler works with, handed down by start-up: the store, where
// to publish, where to raise alerts, the running policy file pushes, the
// counters, the time source and the accepted modem revisions.
// Tests hand in fakes.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/clock.h"
#include "handlers/push_scheduler.h"
#include "mail/alerts.h"
#include "metrics/metrics.h"
#include "mqtt/publisher.h"
#include "store/db.h"
#include "store/push_locks.h"

namespace tarnvale::handlers {

struct Context {
  store::DB& store;
  mqtt::Publisher& publisher;
  mail::Alerts& alerts;
  PushScheduler& pushes;
  // Held by a push for its whole life, so that no other instance pushes the
  // same file kind to the same device meanwhile.
  store::PushLocks& pushLocks;
  // Stamps outgoing records (see protocol::currentTimestamp).
  const Clock& clock;
  metrics::Metrics& metrics;
  // The modem firmware revisions a device may report without an alert.
  std::span<const std::string_view> modemRevisions;
};

}  // namespace tarnvale::handlers
