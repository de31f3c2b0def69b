/*
 * Binds a datagram socket inside a fresh directory under /tmp and decodes what arrives there. One
 * reader thread receives, decodes and appends to entries_ under mu_, while callers copy or scan
 * that vector under the same lock. The destructor wakes the reader through a pipe and joins it
 * before the descriptors are closed and the directory is removed.
 */
#include "support/journal_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tarnvale::testing {

JournalFields decodeJournalEntry(const std::string& datagram) {
  JournalFields fields;
  std::size_t pos = 0;
  while (pos < datagram.size()) {
    const auto newline = datagram.find('\n', pos);
    // A tail without a line break makes the whole datagram malformed, so fields decoded before it
    // are dropped too.
    if (newline == std::string::npos) return {};
    const std::string head = datagram.substr(pos, newline - pos);
    const auto eq = head.find('=');
    if (eq != std::string::npos) {
      fields[head.substr(0, eq)] = head.substr(eq + 1);
      pos = newline + 1;
      continue;
    }
    // Binary form: the length, the bytes, a closing line break.
    pos = newline + 1;
    if (datagram.size() - pos < 8) return {};
    std::uint64_t length = 0;
    // Starts at the last byte, the most significant: bytes 05 01 followed by six zeros give 0x0105
    // = 261. The cast keeps a byte of 0x80 or more from being sign-extended over the higher bits.
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(datagram[pos + i]);
    pos += 8;
    if (datagram.size() - pos < length + 1 || datagram[pos + length] != '\n') return {};
    fields[head] = datagram.substr(pos, length);
    pos += length + 1;
  }
  return fields;
}

JournalListener::JournalListener() {
  char tmpl[] = "/tmp/tarnvale-run-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  ::mkdir((dir_ + "/systemd").c_str(), 0755);
  ::mkdir((dir_ + "/systemd/journal").c_str(), 0755);
  socketPath_ = dir_ + "/systemd/journal/socket";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind " + socketPath_ + " failed");
  }
  if (::pipe(stopPipe_) != 0) throw std::runtime_error("pipe failed");
  reader_ = std::thread([this] { run(); });
}

JournalListener::~JournalListener() {
  const char stop = 1;
  (void)!::write(stopPipe_[1], &stop, 1);
  reader_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::close(fd_);
  ::unlink(socketPath_.c_str());
  ::rmdir((dir_ + "/systemd/journal").c_str());
  ::rmdir((dir_ + "/systemd").c_str());
  ::rmdir(dir_.c_str());
}

void JournalListener::run() {
  std::string buffer(1 << 20, '\0');
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // There is no time-out, so an idle reader sleeps until a datagram or the destructor's byte
    // arrives. The pipe is looked at first; datagrams still queued at that moment are not read.
    if (::poll(p, 2, -1) < 0) continue;
    if ((p[1].revents & POLLIN) != 0) return;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    JournalFields fields = decodeJournalEntry(buffer.substr(0, static_cast<std::size_t>(n)));
    std::lock_guard lock(mu_);
    // A malformed datagram is stored as well, as an empty map.
    entries_.push_back(std::move(fields));
  }
}

std::vector<JournalFields> JournalListener::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool JournalListener::waitFor(const std::function<bool(const JournalFields&)>& match, std::chrono::milliseconds timeout,
                              std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(mu_);
      // Counts over the whole vector on each pass, so entries received before the call count too.
      // The predicate runs with mu_ held and must not call entries(), which would lock it again.
      if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), match)) >= count) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarnvale::testing
