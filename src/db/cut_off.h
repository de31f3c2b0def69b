#pragma once
// The stop's answer to a database that stopped answering: every connection
// opened with the same settings enlists its socket here, and cutting off
// shuts those sockets down, so that a call waiting on the server fails at
// once instead of at its time-out. Connections opened afterwards are refused.
#include <cstddef>
#include <mutex>
#include <set>

#include "common/error.h"

namespace tarnvale::db {

// What a call refused after the cut-off fails with.
Error cutOffError();

class CutOff {
 public:
  // Registers the socket of a connection that just opened; false once cut
  // off: the caller closes the connection instead of using it.
  bool enlist(int socket);
  // Called before the socket is closed, so that it is never shut down after
  // its number went to another file.
  void withdraw(int socket);
  // Shuts every enlisted socket down for reading and writing; returns how
  // many there were.
  std::size_t trigger();
  bool triggered() const;

 private:
  mutable std::mutex mu_;
  std::multiset<int> sockets_;  // guarded by mu_
  bool triggered_ = false;      // guarded by mu_
};

}  // namespace tarnvale::db
