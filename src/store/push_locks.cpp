/*
 * Takes and frees the named database lock that covers a push. A successful tryLock returns a Lease
 * carrying the lock's key and session number, and its destructor hands both back to release. The
 * two paths take mu_ in turn because they share one connection.
 */
#include "store/push_locks.h"

#include <array>
#include <utility>

#include "logging/logger.h"

namespace tarnvale::store {
namespace {

// A time-out of 0: a push that is running elsewhere is not waited for.
const std::string& pushLockName() {
  static const std::string name = db::lockNameOnKey("tarnvale.push.", "?");
  return name;
}

}  // namespace

std::string pushName(std::string_view devId, std::string_view kind) {
  std::string name(devId);
  name.append(" ").append(kind);
  return name;
}

class DatabasePushLocks::Lease final : public PushLease {
 public:
  Lease(DatabasePushLocks& owner, std::string name, std::uint64_t session)
      : owner_(owner), name_(std::move(name)), session_(session) {}
  ~Lease() override { owner_.release(name_, session_); }
  // A copy's destructor would release the same lock a second time.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  DatabasePushLocks& owner_;
  const std::string name_;
  const std::uint64_t session_;
};

Result<std::unique_ptr<PushLease>> DatabasePushLocks::tryLock(const std::string& devId, std::string_view kind) {
  const std::string name = pushName(devId, kind);
  const std::array<db::Param, 1> key{name};
  std::lock_guard lock(mu_);
  auto got = locks_.tryLock(pushLockName(), key);
  if (got.error) return {nullptr, std::move(got.error)};
  // No lease comes back here or on an error, so callers tell the two apart by the error.
  if (!got.value) return {nullptr, std::nullopt};
  // The session number is read while mu_ is still held, so it belongs to the session that just
  // took the lock.
  return {std::make_unique<Lease>(*this, name, locks_.session()), std::nullopt};
}

void DatabasePushLocks::release(const std::string& name, std::uint64_t session) {
  const std::array<db::Param, 1> key{name};
  std::lock_guard lock(mu_);
  // This runs from the lease's destructor, which cannot return an error, so a failure is only
  // logged.
  if (auto err = locks_.release(pushLockName(), key, session)) {
    TV_WARN("releasing the push lock of {} failed, reconnecting: {}", name, err->text());
  }
}

}  // namespace tarnvale::store
