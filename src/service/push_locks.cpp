#include "service/push_locks.h"

#include <array>
#include <utility>

#include "db/diagnostics.h"
#include "logging/logger.h"

namespace tarnvale::service {
namespace {

// Lock names are short; the name holds the digest of device and kind. A
// time-out of 0: a push that is running elsewhere is not waited for.
constexpr const char* kGetPushLock = "SELECT GET_LOCK(CONCAT('tarnvale.push.', MD5(?)), 0)";
constexpr const char* kReleasePushLock = "SELECT RELEASE_LOCK(CONCAT('tarnvale.push.', MD5(?)))";

}  // namespace

std::string pushName(std::string_view device, std::string_view kind) {
  std::string name(device);
  name.append(" ").append(kind);
  return name;
}

class DatabasePushLocks::Lease final : public PushLease {
 public:
  Lease(DatabasePushLocks& owner, std::string name, std::uint64_t session)
      : owner_(owner), name_(std::move(name)), session_(session) {}
  ~Lease() override { owner_.release(name_, session_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  DatabasePushLocks& owner_;
  const std::string name_;
  const std::uint64_t session_;
};

Result<std::unique_ptr<PushLease>> DatabasePushLocks::tryLock(const std::string& device, std::string_view kind) {
  const std::string name = pushName(device, kind);
  std::lock_guard lock(mu_);
  auto got = getLock(name);
  if (got.error && !conn_) {
    // The connection had died (an idle one is closed by the server after a
    // while): a new session holds no lock, so asking again is safe.
    got = getLock(name);
  }
  if (got.error) return {nullptr, std::move(got.error)};
  if (!got.value) return {nullptr, std::nullopt};
  return {std::make_unique<Lease>(*this, name, session_), std::nullopt};
}

// Under mu_. True when the lock was taken; the connection is dropped when
// it failed, and with it every lock it held.
Result<bool> DatabasePushLocks::getLock(const std::string& name) {
  if (!conn_) {
    auto opened = db::Connection::open(settings_);
    if (opened.error) {
      settings_.diagnostics.reportOpenFailure(db::describe(settings_), *opened.error);
      return {false, std::move(opened.error)};
    }
    conn_ = std::move(opened.value);
    ++session_;
  }
  const std::array<db::Param, 1> key{name};
  auto row = conn_->firstRow(kGetPushLock, key);
  if (row.error) {
    if (conn_->broken()) conn_.reset();
    return {false, std::move(row.error)};
  }
  // 1: taken; 0: held by another session; NULL: an error on the server.
  return {!row.value.empty() && row.value.front().value.data == "1", std::nullopt};
}

void DatabasePushLocks::release(const std::string& name, std::uint64_t session) {
  std::lock_guard lock(mu_);
  // The session that took the lock is gone, and the lock with it.
  if (!conn_ || session != session_) return;
  const std::array<db::Param, 1> key{name};
  if (auto row = conn_->firstRow(kReleasePushLock, key); row.error) {
    // Ending the session is the sure way to let the lock go.
    TV_WARN("releasing the push lock of {} failed, reconnecting: {}", name, row.error->text());
    conn_.reset();
  }
}

}  // namespace tarnvale::service
