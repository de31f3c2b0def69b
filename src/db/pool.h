#pragma once
// A small fixed set of connections shared by every caller. Each call runs on
// one connection lent to it alone; a connection that died is dropped, and a
// call that failed with it is run once more on a fresh connection when
// nothing it did can have reached the server.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "db/connection.h"
#include "db/settings.h"

namespace tarnvale::db {

inline constexpr std::size_t kPoolSize = 4;

enum class Access {
  Read,   // may always be repeated
  Write,  // may be repeated only when no change was sent
};

class Pool {
 public:
  // A call waits for a lent connection on `clock`.
  explicit Pool(Clock& clock, std::size_t size = kPoolSize) : clock_(clock), size_(size) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sets where connections go, keeping `first` (already verified) as the
  // first idle connection. Earlier connections are closed.
  void configure(Settings settings, std::unique_ptr<Connection> first = nullptr);

  // Runs `fn` on a lent connection; see the class comment for repetition.
  // The connection comes back on every way out; one that `fn` left by an
  // exception is closed, its state unknown. When every connection stays
  // lent for the settings' acquire time-out, the call fails.
  MaybeError run(Access access, const std::function<MaybeError(Connection&)>& fn);

  // Cuts off the calls under way on every connection of these settings
  // (theirs fail at once) and fails every later call, waiting ones included.
  // Returns how many connections were cut.
  std::size_t cutOff();

  // Connections currently open (idle or lent); for tests.
  std::size_t openCount() const;

 private:
  class Lease;
  Result<std::unique_ptr<Connection>> acquire(bool fresh);
  void release(std::unique_ptr<Connection> conn);
  // Closes a connection in an unknown state; the others stay.
  void discard(std::unique_ptr<Connection> conn);
  bool cutOffLocked() const { return settings_ && settings_->cutOff && settings_->cutOff->triggered(); }

  Clock& clock_;
  const std::size_t size_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  std::optional<Settings> settings_;               // guarded by mu_
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  std::size_t open_ = 0;                           // idle and lent; guarded by mu_
};

}  // namespace tarnvale::db
