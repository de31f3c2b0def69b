#pragma once
// One thread's share of the fleet: its devices' connections on one epoll
// set, the timers of their acknowledgements, and the pacing of boots.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "devsim/fleet_stats.h"
#include "devsim/sim_device.h"

namespace tarnvale::devsim {

// Set by the process that owns the loops, read by every loop.
struct LoopControl {
  std::atomic<bool> go{false};                 // the load starts (every process is connected)
  std::atomic<std::uint64_t> goUs{0};          // when it started
  std::atomic<bool> stopSending{false};        // no new boots from now on
  std::atomic<std::uint64_t> drainUntilUs{0};  // then wait for replies until this time
  std::atomic<bool> quit{false};               // leave at once
};

// Microseconds of the steady clock, comparable between processes.
std::uint64_t steadyMicros();

class EventLoop final : public DeviceHost {
 public:
  // `rate`: this loop's share of the boots per second (rate mode).
  EventLoop(const Options& options, const std::vector<DeviceProfile>& profiles, double rate, BrokerAccount account,
            LoopControl& control);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The thread body; returns after the drain, having disconnected every device.
  void run();

  FleetStats snapshot() const;
  // Every device is connected and subscribed, or has failed.
  bool settled() const { return settled_.load(); }
  bool finished() const { return finished_.load(); }
  // Why the first device that failed did, or empty.
  std::string firstFailure() const;

  // DeviceHost
  std::uint64_t nowUs() const override { return now_; }
  FleetStats& stats() override { return stats_; }
  protocol::Uuid newUuid() override;
  void schedule(std::uint64_t atUs, std::function<void()> action) override;
  void touched(int slot) override;
  void answered(int slot) override;
  void settled(int slot, bool ok, const std::string& why) override;

 private:
  struct Timer {
    std::uint64_t atUs;
    std::uint64_t seq;
    std::function<void()> action;
    bool operator>(const Timer& o) const { return atUs != o.atUs ? atUs > o.atUs : seq > o.seq; }
  };
  struct Slot {
    std::unique_ptr<SimDevice> device;
    int fd = -1;               // socket in the epoll set, or -1
    bool watchingOut = false;  // EPOLLOUT requested
    bool touched = false;      // on the touched list
  };

  void startConnects();
  void startLoad();
  void paceBoots();
  void handleEvent(std::uint64_t data, std::uint32_t events);
  void refreshInterest();
  void lose(int slot, int rc);
  void runTimers();
  void checkConnectTimeouts();
  void publishSnapshot();
  void disconnectAll();
  std::uint64_t openBoots() const;
  int waitMillis() const;

  const Options& options_;
  const double rate_;
  const BrokerAccount account_;
  LoopControl& control_;
  int epoll_ = -1;
  std::vector<Slot> slots_;
  std::vector<int> touchedList_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t timerSeq_ = 0;
  std::uint64_t now_ = 0;
  std::mt19937_64 random_;
  FleetStats stats_;  // loop thread only; copied into snapshot_
  std::size_t nextConnect_ = 0;
  std::size_t connecting_ = 0;
  std::size_t settledCount_ = 0;
  bool started_ = false;
  bool leaving_ = false;  // disconnecting on purpose: closed sockets are no loss
  std::uint64_t issued_ = 0;
  std::size_t nextBoot_ = 0;
  std::uint64_t nextMiscUs_ = 0;
  std::uint64_t nextSnapshotUs_ = 0;

  mutable std::mutex snapshotMu_;
  FleetStats snapshot_;       // guarded by snapshotMu_
  std::string firstFailure_;  // guarded by snapshotMu_
  std::atomic<bool> settled_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace tarnvale::devsim
