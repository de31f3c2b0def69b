#include "db/cut_off.h"

#include <sys/socket.h>

namespace tarnvale::db {

Error cutOffError() { return Error("database calls were cut off by the stop"); }

bool CutOff::enlist(int socket) {
  std::lock_guard lock(mu_);
  if (triggered_) return false;
  sockets_.insert(socket);
  return true;
}

void CutOff::withdraw(int socket) {
  std::lock_guard lock(mu_);
  if (const auto it = sockets_.find(socket); it != sockets_.end()) sockets_.erase(it);
}

std::size_t CutOff::trigger() {
  std::lock_guard lock(mu_);
  triggered_ = true;
  // Under the lock: no socket on the list is closed meanwhile (withdraw waits).
  for (const int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
  return sockets_.size();
}

bool CutOff::triggered() const {
  std::lock_guard lock(mu_);
  return triggered_;
}

}  // namespace tarnvale::db
