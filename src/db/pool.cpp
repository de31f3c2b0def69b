#include "db/pool.h"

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
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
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

MaybeError Pool::run(Access access, const std::function<MaybeError(Connection&)>& fn) {
  for (int attempt = 0;; ++attempt) {
    auto lease = acquire(attempt > 0);
    if (lease.error) return lease.error;
    Connection& conn = *lease.value;
    conn.startAttempt();
    MaybeError error = fn(conn);
    const bool lost = conn.broken();
    const bool repeatable = access == Access::Read || !conn.writeSent();
    release(std::move(lease.value));
    if (!error || !lost || !repeatable || attempt > 0) return error;
  }
}

}  // namespace tarnvale::db
