/*
 * Runs many simulated devices on one thread with a level-triggered epoll set, from connecting
 * through the load to the final disconnect. Each full pass of run() starts connections, issues
 * boots, fires due timers, does periodic upkeep, refreshes the epoll registrations and then waits
 * for events. Devices call back into the loop through DeviceHost; touched() queues a slot so that
 * refreshInterest() re-reads its socket and write interest before the next wait. The loop thread
 * works on its own state, while other threads see results through atomics and a snapshot copied
 * under a mutex.
 */
#include "devsim/event_loop.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace tarnvale::devsim {

namespace {

// Connections in progress per loop: a broker accepts from a short backlog.
constexpr std::size_t kMaxConnecting = 64;
constexpr std::uint64_t kConnectTimeoutUs = 30'000'000;
constexpr std::uint64_t kMiscEveryUs = 1'000'000;
constexpr std::uint64_t kSnapshotEveryUs = 200'000;
constexpr std::uint64_t kDisconnectGraceUs = 2'000'000;
constexpr int kMaxWaitMs = 100;

// Slot 5 gives 10 for its socket and 11 for its wake descriptor; handleEvent() shifts the slot
// back out.
std::uint64_t eventData(std::size_t slot, bool wake) {
  return (static_cast<std::uint64_t>(slot) << 1) | (wake ? 1 : 0);
}

}  // namespace

std::uint64_t steadyMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

EventLoop::EventLoop(const Options& options, const std::vector<DeviceProfile>& profiles, double rate,
                     BrokerAccount account, LoopControl& control)
    : options_(options), rate_(rate), account_(std::move(account)), control_(control), random_(std::random_device{}()) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  slots_.resize(profiles.size());
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    slots_[i].device = std::make_unique<SimDevice>(static_cast<int>(i), profiles[i], options_, *this);
    const int wake = slots_[i].device->session().wakeFd();
    if (wake >= 0 && epoll_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = eventData(i, true);
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake, &ev);
    }
  }
  // With no devices the settled callback never comes, so the flag has to be set here.
  if (slots_.empty()) settled_ = true;
}

EventLoop::~EventLoop() {
  // Devices were built with this loop as their host, so they go while the members declared after
  // slots_, such as timers_ and stats_, still exist.
  slots_.clear();
  if (epoll_ >= 0) ::close(epoll_);
}

protocol::Uuid EventLoop::newUuid() {
  protocol::Uuid u;
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t r = random_();
    for (std::size_t i = 0; i < 8; ++i, r >>= 8) u.bytes[half * 8 + i] = static_cast<std::uint8_t>(r);
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

void EventLoop::schedule(std::uint64_t atUs, std::function<void()> action) {
  // The sequence number makes timers with equal times run in the order they were scheduled.
  timers_.push({atUs, timerSeq_++, std::move(action)});
}

void EventLoop::touched(int slot) {
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (s.touched) return;
  s.touched = true;
  touchedList_.push_back(slot);
}

void EventLoop::answered(int slot) {
  // In window mode an answer is at once followed by a new boot, which keeps up the number of open
  // boots that startLoad() began with.
  if (options_.window > 0 && started_ && !control_.stopSending) slots_[static_cast<std::size_t>(slot)].device->boot();
}

void EventLoop::settled(int, bool ok, const std::string& why) {
  if (!ok) {
    ++stats_.connectFailed;
    std::lock_guard lock(snapshotMu_);
    if (firstFailure_.empty()) firstFailure_ = why;
  }
  // Failures count as settled too, so the flag is reached even when devices cannot connect. It is
  // stored after the failure text, so a reader that sees it set also finds the reason.
  if (++settledCount_ == slots_.size()) settled_ = true;
}

std::string EventLoop::firstFailure() const {
  std::lock_guard lock(snapshotMu_);
  return firstFailure_;
}

FleetStats EventLoop::snapshot() const {
  std::lock_guard lock(snapshotMu_);
  return snapshot_;
}

void EventLoop::publishSnapshot() {
  stats_.open = openBoots();
  std::lock_guard lock(snapshotMu_);
  snapshot_ = stats_;
  nextSnapshotUs_ = now_ + kSnapshotEveryUs;
}

std::uint64_t EventLoop::openBoots() const { return stats_.sent - stats_.replies; }

void EventLoop::startConnects() {
  // Started minus settled is the number in progress: with 200 started and 150 settled, 14 more may
  // start before the limit of 64 is reached.
  while (nextConnect_ - settledCount_ < kMaxConnecting && nextConnect_ < slots_.size()) {
    slots_[nextConnect_++].device->startConnect(account_);
  }
}

void EventLoop::checkConnectTimeouts() {
  for (std::size_t i = 0; i < nextConnect_; ++i) {
    SimDevice& d = *slots_[i].device;
    if (d.state() == SimDevice::State::Connecting && now_ - d.connectStartedUs() > kConnectTimeoutUs) {
      // The socket leaves the epoll set before the device fails, so no later wait reports it for
      // this slot.
      if (slots_[i].fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, slots_[i].fd, nullptr);
      slots_[i].fd = -1;
      d.fail(fmt::format("no answer from the broker within {} s", kConnectTimeoutUs / 1'000'000));
    }
  }
}

void EventLoop::startLoad() {
  if (options_.massReboot) {
    for (auto& s : slots_) s.device->boot();
  } else if (options_.window > 0) {
    // Goes in rounds over the fleet, not in bursts per device: every device is asked for its first
    // boot before one is asked for a second.
    for (int k = 0; k < options_.window; ++k) {
      for (auto& s : slots_) s.device->boot();
    }
  }
}

void EventLoop::paceBoots() {
  if (options_.massReboot || options_.window > 0 || slots_.empty()) return;
  const double elapsed = static_cast<double>(now_ - control_.goUs.load()) / 1e6;
  // The number due is worked out from the start time, not added up per pass, so a late pass does
  // not lower the rate: 2.5 s at 10 per second makes 25, and with issued_ at 22 up to three boots
  // follow.
  const auto due = static_cast<std::uint64_t>(std::floor(elapsed * rate_));
  while (issued_ < due) {
    bool sent = false;
    for (std::size_t tries = 0; tries < slots_.size() && !sent; ++tries) {
      SimDevice& d = *slots_[nextBoot_].device;
      nextBoot_ = (nextBoot_ + 1) % slots_.size();
      if (d.state() == SimDevice::State::Ready && d.openBoots() == 0) sent = d.boot();
    }
    if (!sent) {
      issued_ = due;  // every device is busy: this boot is not made up later
      break;
    }
    ++issued_;
  }
}

void EventLoop::lose(int slot, int rc) {
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  s.fd = -1;  // the library has closed the socket, which also left the epoll set
  s.watchingOut = false;
  if (leaving_ || s.device->state() == SimDevice::State::Failed) return;
  s.device->fail(rc == MOSQ_ERR_SUCCESS ? "connection closed" : mosquitto_strerror(rc));
}

void EventLoop::handleEvent(std::uint64_t data, std::uint32_t events) {
  const auto slot = static_cast<std::size_t>(data >> 1);
  if (slot >= slots_.size()) return;
  Slot& s = slots_[slot];
  MqttSession& session = s.device->session();
  if ((data & 1) != 0) {
    session.drainWake();
    return;
  }
  if (s.fd < 0) return;
  int rc = MOSQ_ERR_SUCCESS;
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) rc = session.readable();
  // Reading may have closed the socket, so it is checked again before writing.
  if (rc == MOSQ_ERR_SUCCESS && session.socket() >= 0 && (events & EPOLLOUT) != 0) rc = session.writable();
  if (rc != MOSQ_ERR_SUCCESS || session.socket() < 0) {
    lose(static_cast<int>(slot), rc);
    return;
  }
  touched(static_cast<int>(slot));
}

void EventLoop::refreshInterest() {
  for (const int i : touchedList_) {
    Slot& s = slots_[static_cast<std::size_t>(i)];
    s.touched = false;
    MqttSession& session = s.device->session();
    const int fd = session.socket();
    if (fd < 0) {
      if (s.fd >= 0) lose(i, MOSQ_ERR_SUCCESS);
      continue;
    }
    // EPOLLOUT is requested only while output is waiting; an idle socket is usually writable and
    // would end the wait at once.
    const bool out = session.wantsWrite();
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0U);
    ev.data.u64 = eventData(static_cast<std::size_t>(i), false);
    if (s.fd < 0) {
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        s.fd = fd;
        s.watchingOut = out;
      }
    } else if (out != s.watchingOut) {
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
      s.watchingOut = out;
    }
  }
  touchedList_.clear();
}

void EventLoop::runTimers() {
  while (!timers_.empty() && timers_.top().atUs <= now_) {
    // Copied and popped before it runs, because the action may call schedule(), which can reorder
    // the queue under a reference to its top.
    auto action = timers_.top().action;
    timers_.pop();
    action();
  }
}

int EventLoop::waitMillis() const {
  std::uint64_t next = std::min(nextMiscUs_, nextSnapshotUs_);
  if (!timers_.empty()) next = std::min(next, timers_.top().atUs);
  // In rate mode the next boot falls due (issued_ + 1) / rate_ seconds after the start: with 4
  // issued at 100 per second, at 50 ms.
  if (started_ && !control_.stopSending && !options_.massReboot && options_.window == 0 && rate_ > 0) {
    next = std::min(
        next, control_.goUs.load() + static_cast<std::uint64_t>((static_cast<double>(issued_) + 1) * 1e6 / rate_));
  }
  if (nextConnect_ < slots_.size() && nextConnect_ - settledCount_ < kMaxConnecting) return 0;
  if (next <= now_) return 0;
  // Rounds up, so 400 us becomes 1 ms and not a zero wait that would spin until the time comes.
  // The 100 ms cap bounds how long a change of the control flags, which do not wake epoll, goes
  // unseen.
  return static_cast<int>(std::min<std::uint64_t>((next - now_ + 999) / 1000, kMaxWaitMs));
}

void EventLoop::disconnectAll() {
  leaving_ = true;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].fd < 0) continue;
    slots_[i].device->session().disconnect();
    touched(static_cast<int>(i));
  }
  // Lets queued packets (DISCONNECT included) leave before the sockets close.
  const std::uint64_t until = steadyMicros() + kDisconnectGraceUs;
  std::array<epoll_event, 256> events{};
  while (true) {
    // Refreshed first, since watchingOut then tells which sockets still have output waiting; the
    // loop ends when none has, or at the deadline.
    refreshInterest();
    const bool pending =
        std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.fd >= 0 && s.watchingOut; });
    now_ = steadyMicros();
    if (!pending || now_ >= until) break;
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
    for (int k = 0; k < n; ++k) {
      if ((events[static_cast<std::size_t>(k)].events & EPOLLOUT) != 0 ||
          (events[static_cast<std::size_t>(k)].data.u64 & 1) != 0) {
        handleEvent(events[static_cast<std::size_t>(k)].data.u64, EPOLLOUT);
      }
    }
  }
}

void EventLoop::run() {
  now_ = steadyMicros();
  nextMiscUs_ = now_ + kMiscEveryUs;
  nextSnapshotUs_ = now_;
  std::array<epoll_event, 256> events{};
  while (!control_.quit) {
    now_ = steadyMicros();
    // Read before `go`: the owner sets `go` first, so a stop seen here with
    // `go` still unset means the load never started.
    const bool stop = control_.stopSending;
    startConnects();
    if (!started_ && control_.go) {
      started_ = true;
      startLoad();
    }
    if (started_ && !stop) paceBoots();
    runTimers();
    if (now_ >= nextMiscUs_) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].fd < 0) continue;
        const int rc = slots_[i].device->session().misc();
        if (rc != MOSQ_ERR_SUCCESS)
          lose(static_cast<int>(i), rc);
        else
          touched(static_cast<int>(i));
      }
      checkConnectTimeouts();
      nextMiscUs_ = now_ + kMiscEveryUs;
    }
    // Comes after the steps above, which may queue packets or open sockets; otherwise the wait
    // would not watch for them.
    refreshInterest();
    if (now_ >= nextSnapshotUs_) publishSnapshot();
    if (stop && (!started_ || openBoots() == 0 || now_ >= control_.drainUntilUs.load())) break;

    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMillis());
    now_ = steadyMicros();
    for (int k = 0; k < n; ++k) {
      handleEvent(events[static_cast<std::size_t>(k)].data.u64, events[static_cast<std::size_t>(k)].events);
    }
    refreshInterest();
  }
  disconnectAll();
  // The last snapshot comes before finished_, so a reader that sees finished() gets the final
  // counts.
  publishSnapshot();
  finished_ = true;
}

}  // namespace tarnvale::devsim
