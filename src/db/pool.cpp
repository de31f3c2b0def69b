#include "db/pool.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "db/diagnostics.h"

namespace tarnvale::db {

Pool::~Pool() = default;

void Pool::configure(Settings settings, std::unique_ptr<Connection> first) {
  std::vector<std::unique_ptr<Connection>> old;
  {
    std::lock_guard lock(mu_);
    settings_ = std::move(settings);
    old.swap(idle_);
    open_ -= old.size();
    if (first) {
      idle_.push_back(std::move(first));
      ++open_;
    }
  }
  freed_.notify_all();
}

std::size_t Pool::openCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

Result<std::unique_ptr<Connection>> Pool::acquire(bool fresh) {
  Settings settings;
  std::unique_ptr<Connection> stale;  // closed outside the lock
  {
    std::unique_lock lock(mu_);
    if (!settings_) return {nullptr, Error("database is not open")};
    const auto waitLimit = settings_->acquireTimeout;
    const bool available = clock_.waitUntil(lock, freed_, {}, clock_.now() + waitLimit,
                                            [&] { return cutOffLocked() || !idle_.empty() || open_ < size_; });
    if (cutOffLocked()) return {nullptr, cutOffError()};
    if (!available) {
      return {nullptr, Error(fmt::format("no database connection came free within {} ms", waitLimit.count()))};
    }
    if (!idle_.empty() && !fresh) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(conn), std::nullopt};
    }
    if (open_ >= size_) {
      // A fresh connection is wanted and every slot is taken: give up an idle one.
      stale = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
    settings = *settings_;
  }
  stale.reset();
  auto opened = Connection::open(settings);
  if (opened.error) {
    settings.diagnostics.reportOpenFailure(describe(settings), *opened.error);
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    freed_.notify_one();
  }
  return opened;
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::vector<std::unique_ptr<Connection>> dropped;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    if (conn->broken()) {
      // The server most likely went away for every connection: let the idle
      // ones go too rather than fail the next calls one by one.
      dropped.swap(idle_);
      dropped.push_back(std::move(conn));
      open_ -= dropped.size();
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.notify_all();
}

// A lent connection, given back on every way out. One left by an exception
// may be inside a transaction or a half-read result: it is closed.
class Pool::Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() {
    if (std::uncaught_exceptions() > exceptions_) {
      pool_.discard(std::move(conn_));
    } else {
      pool_.release(std::move(conn_));
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& connection() { return *conn_; }

 private:
  Pool& pool_;
  std::unique_ptr<Connection> conn_;
  const int exceptions_ = std::uncaught_exceptions();
};

void Pool::discard(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  freed_.notify_one();
  conn.reset();  // closed outside the lock
}

MaybeError Pool::run(Access access, const std::function<MaybeError(Connection&)>& fn) {
  for (int attempt = 0;; ++attempt) {
    auto acquired = acquire(attempt > 0);
    if (acquired.error) return acquired.error;
    bool lost = false;
    bool repeatable = false;
    MaybeError error;
    {
      Lease lease(*this, std::move(acquired.value));
      Connection& conn = lease.connection();
      conn.startAttempt();
      error = fn(conn);
      lost = conn.broken();
      repeatable = access == Access::Read || !conn.writeSent();
    }
    if (!error || !lost || !repeatable || attempt > 0) return error;
  }
}

std::size_t Pool::cutOff() {
  std::size_t cut = 0;
  {
    // Under the lock, so that a caller about to wait sees the cut-off or
    // gets the wake-up below.
    std::lock_guard lock(mu_);
    if (settings_ && settings_->cutOff) cut = settings_->cutOff->trigger();
  }
  freed_.notify_all();
  return cut;
}

}  // namespace tarnvale::db
