#pragma once
// What every handler works with, handed down by start-up: the store, where
// to publish, where to raise alerts, the running policy file pushes, and the
// clock of outgoing records. Tests hand in fakes.
#include <cstdint>
#include <functional>

#include "handlers/file_sync.h"
#include "mail/alerts.h"
#include "mqtt/publisher.h"
#include "service/db.h"
#include "service/push_locks.h"

namespace tarnvale::handlers {

struct Context {
  service::DB& store;
  mqtt::Publisher& publisher;
  mail::Alerts& alerts;
  FilePushes& pushes;
  // Held by a push for its whole life, so that no other instance pushes the
  // same file kind to the same device meanwhile.
  service::PushLocks& pushLocks;
  // Whole seconds since 1970-01-01 UTC: the "timestamp" of outgoing records.
  std::function<std::int64_t()> clock;
};

}  // namespace tarnvale::handlers
