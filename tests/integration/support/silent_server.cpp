/*
 * Accepts loopback connections on a thread of its own and keeps them open without reading or
 * writing until release(). released_ stops the accept loop, and mu_ keeps release() and a
 * connection just accepted from missing each other.
 */
#include "support/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnvale::testing {

SilentServer::SilentServer(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { acceptLoop(); });
}

SilentServer::~SilentServer() {
  release();
  thread_.join();
}

void SilentServer::acceptLoop() {
  while (!released_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // release() may have run between accept4 and the lock; a descriptor added now would miss its
    // closing loop and stay open.
    if (released_.load()) {
      ::close(fd);
      continue;
    }
    held_.push_back(fd);
    ++accepted_;
  }
  ::close(listener_);  // later attempts are refused
}

void SilentServer::release() {
  std::lock_guard lock(mu_);
  // The exchange makes a second call, such as the destructor's after a test's own, do nothing.
  if (released_.exchange(true)) return;
  for (const int fd : held_) ::close(fd);
  held_.clear();
}

}  // namespace tarnvale::testing
