/*
 * Relays TCP connections between clients and a broker, with two threads for each pair of sockets.
 * acceptLoop() hands each client to relay(), which connects to the broker and starts pumpRaw() for
 * the client's bytes and pumpBrokerPackets() for the broker's. Only the latter splits the stream
 * into MQTT packets, since it must drop whole ones. Relayed sockets stay in open_ until the
 * destructor, which stops the accept thread, cuts the connections, joins the pumps and then closes
 * them.
 */
#include "support/release_holding_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnvale::testing {
namespace {

// Packet type 6 in the high four bits, with the flags 0010 that MQTT requires for PUBREL in the
// low four.
constexpr unsigned char kPubrel = 0x62;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an error instead
    // of a SIGPIPE that would end the test program.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The length of the complete MQTT packet at the start of `buf`, if it is all there.
std::optional<std::size_t> packetLength(const std::string& buf) {
  std::size_t remaining = 0;
  for (std::size_t i = 1; i <= 4; ++i) {
    if (buf.size() <= i) return std::nullopt;
    const auto byte = static_cast<unsigned char>(buf[i]);
    // Seven bits a byte, lowest group first: C1 02 (hex) gives 65 + 2 * 128 = 321, and with the
    // type byte and two length bytes the packet is 324 bytes long.
    remaining |= static_cast<std::size_t>(byte & 0x7F) << (7 * (i - 1));
    if ((byte & 0x80) == 0) {
      const std::size_t total = 1 + i + remaining;
      if (buf.size() < total) return std::nullopt;
      return total;
    }
  }
  return buf.size();  // not MQTT: relayed as it is
}

}  // namespace

ReleaseHoldingProxy::ReleaseHoldingProxy(std::uint16_t brokerPort) : brokerPort_(brokerPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ReleaseHoldingProxy::~ReleaseHoldingProxy() {
  stopping_.store(true);
  // Joined first, so that no new connection is added once cutAll() has run.
  acceptor_.join();
  cutAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  // Closed after the joins: a pump still running could otherwise use a number that now belongs to
  // another file.
  for (const int fd : open_) ::close(fd);
}

void ReleaseHoldingProxy::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) relay(fd);
  }
  ::close(listener_);
}

void ReleaseHoldingProxy::relay(int client) {
  const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(brokerPort_);
  if (broker < 0 || ::connect(broker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(client);
    if (broker >= 0) ::close(broker);
    return;
  }
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(broker, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::lock_guard lock(mu_);
  open_.push_back(client);
  open_.push_back(broker);
  threads_.emplace_back([client, broker] { pumpRaw(client, broker); });
  threads_.emplace_back([this, client, broker] { pumpBrokerPackets(broker, client); });
}

void ReleaseHoldingProxy::pumpRaw(int from, int to) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    // Either way out leads to the shutdown of `to`, which the opposite pump reads from, so that
    // one ends as well.
    if (n <= 0 || !writeAll(to, chunk, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_RDWR);
}

void ReleaseHoldingProxy::pumpBrokerPackets(int from, int to) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    bool ok = true;
    while (ok) {
      // A chunk can hold several packets or part of one; an incomplete rest stays in buf for the
      // next recv.
      const auto length = packetLength(buf);
      if (!length) break;
      if (static_cast<unsigned char>(buf[0]) == kPubrel && holding_.load()) {
        ++held_;
      } else {
        ok = writeAll(to, buf.data(), *length);
      }
      buf.erase(0, *length);
    }
    if (!ok) break;
  }
  ::shutdown(to, SHUT_RDWR);
}

void ReleaseHoldingProxy::cutAll() {
  std::lock_guard lock(mu_);
  for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tarnvale::testing
