#pragma once
// Exclusion of policy file pushes across instances: the push of a file kind
// to a device holds a named database lock for its whole life, so that an
// instance sharing the broker's messages with others never starts a second
// push of it. The server frees a lock when its holder lets it go or when the
// holder's connection dies.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/named_lock.h"
#include "db/settings.h"

namespace tarnvale::store {

// "<devId> <kind>": what names the push of `kind` to the device `devId`, in
// this process and in the database's lock, whatever area or role level the
// device's messages name.
std::string pushName(std::string_view devId, std::string_view kind);

// A held lock; letting it go (destruction) frees it for every instance.
class PushLease {
 public:
  virtual ~PushLease() = default;
};

class PushLocks {
 public:
  virtual ~PushLocks() = default;
  // Takes the lock of the push of `kind` to the device `devId` without
  // waiting: a lease, null when another instance holds it, or the
  // database's error.
  virtual Result<std::unique_ptr<PushLease>> tryLock(const std::string& devId, std::string_view kind) = 0;
};

// The locks on one connection of their own: GET_LOCK belongs to the session
// that took it, and pool connections serve other callers between calls.
// Must outlive every lease it gave.
class DatabasePushLocks final : public PushLocks {
 public:
  explicit DatabasePushLocks(db::Settings settings) : locks_(std::move(settings)) {}
  DatabasePushLocks(const DatabasePushLocks&) = delete;
  DatabasePushLocks& operator=(const DatabasePushLocks&) = delete;

  Result<std::unique_ptr<PushLease>> tryLock(const std::string& devId, std::string_view kind) override;

 private:
  class Lease;
  void release(const std::string& name, std::uint64_t session);

  std::mutex mu_;
  db::LockSession locks_;  // guarded by mu_
};

}  // namespace tarnvale::store
