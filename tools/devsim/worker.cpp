/*
 * Runs one worker's devices on a few event-loop threads while the calling thread relays between
 * them and the supervisor's pipes. Incoming go, stop and quit lines become flags and deadlines in
 * a LoopControl shared by the loops; ready and periodic stats go back up. When the loops have
 * finished, the threads are joined before the closing stats are written.
 */
#include "devsim/worker.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "common/write_all.h"
#include "devsim/event_loop.h"

namespace tarnvale::devsim {

namespace {

constexpr std::uint64_t kStatsEveryUs = 250'000;
// After an interrupt the service is often stopping too: wait less.
constexpr std::uint64_t kInterruptDrainUs = 3'000'000;

}  // namespace

int runWorker(const Options& options, const std::vector<DeviceProfile>& profiles, double rate,
              const BrokerAccount& account, int upFd, int downFd) {
  // The supervisor alone decides when to stop; a terminal's Ctrl-C reaches
  // every process of the group, so the workers leave it to the supervisor.
  (void)std::signal(SIGINT, SIG_IGN);
  (void)std::signal(SIGTERM, SIG_IGN);
  (void)std::signal(SIGPIPE, SIG_IGN);

  LoopControl control;
  // One loop per device at most and at least one in total: 8 threads with 3 devices give 3 loops,
  // with none give 1.
  const auto loopCount =
      static_cast<std::size_t>(std::max(1, std::min<int>(options.threads, static_cast<int>(profiles.size()))));
  std::vector<std::unique_ptr<EventLoop>> loops;
  // Every client is created here, before any loop thread opens a socket.
  for (std::size_t l = 0; l < loopCount; ++l) {
    std::vector<DeviceProfile> share;
    for (std::size_t i = l; i < profiles.size(); i += loopCount) share.push_back(profiles[i]);
    // Splits the rate by device count: rate 20 over 4 devices on 3 loops gives 10, 5 and 5. An
    // empty share avoids dividing by zero.
    const double loopRate =
        profiles.empty() ? 0 : rate * static_cast<double>(share.size()) / static_cast<double>(profiles.size());
    loops.push_back(std::make_unique<EventLoop>(options, share, loopRate, account, control));
  }
  std::vector<std::thread> threads;
  threads.reserve(loops.size());
  // Each thread refers to its element of loops, so that vector must not change until the joins.
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });

  const auto merged = [&loops] {
    FleetStats s;
    for (const auto& loop : loops) s.merge(loop->snapshot());
    return s;
  };
  const auto stopSending = [&control](std::uint64_t drainUs) {
    // The first call fixes the deadline; later ones leave it alone.
    if (control.stopSending) return;
    // Stored before the flag, so that a loop acting on the flag does not meet an old deadline.
    control.drainUntilUs = steadyMicros() + drainUs;
    control.stopSending = true;
  };
  const auto drainUs = static_cast<std::uint64_t>(options.drain * 1e6);

  bool readySent = false;
  std::uint64_t stopAt = 0, nextStats = 0;
  std::string pending;
  while (!std::all_of(loops.begin(), loops.end(), [](const auto& l) { return l->finished(); })) {
    pollfd pfd{downFd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, 50);
    if (n > 0) {
      char buf[256];
      const ssize_t got = ::read(downFd, buf, sizeof buf);
      if (got <= 0) {
        control.quit = true;  // the supervisor is gone
      } else {
        pending.append(buf, static_cast<std::size_t>(got));
      }
    }
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("go ", 0) == 0) {
        const std::uint64_t goUs = std::stoull(line.substr(3));
        control.goUs = goUs;
        control.go = true;
        // A mass reboot counts its drain time from the start of the load. Otherwise stopAt ends
        // the sending, and with no duration it stays 0 and only a stop or quit line does.
        if (options.massReboot) {
          control.drainUntilUs = goUs + drainUs;
          control.stopSending = true;
        } else if (options.duration > 0) {
          stopAt = goUs + static_cast<std::uint64_t>(options.duration * 1e6);
        }
      } else if (line == "stop") {
        // Before go there is no load to drain, so the loops are told to quit at once.
        if (!control.go) control.quit = true;
        // A drain of 10 s is cut to 3 s; one of 2 s stays.
        stopSending(std::min(drainUs, kInterruptDrainUs));
      } else if (line == "quit") {
        control.quit = true;
      }
    }
    const std::uint64_t now = steadyMicros();
    if (stopAt != 0 && now >= stopAt) stopSending(drainUs);
    if (!readySent && std::all_of(loops.begin(), loops.end(), [](const auto& l) { return l->settled(); })) {
      readySent = true;
      // Sends one reason at most, from the first loop in order that has one, ahead of ready.
      for (const auto& loop : loops) {
        if (auto why = loop->firstFailure(); !why.empty()) {
          writeAll(upFd, "fail " + why + "\n");
          break;
        }
      }
      writeAll(upFd, "ready\n");
    }
    if (now >= nextStats) {
      writeAll(upFd, "stats " + merged().serialize() + "\n");
      nextStats = now + kStatsEveryUs;
    }
  }
  for (auto& t : threads) t.join();
  // With the threads joined the counts can no longer change, so these are the ones the supervisor
  // sums up.
  writeAll(upFd, "stats " + merged().serialize() + "\ndone\n");
  return 0;
}

}  // namespace tarnvale::devsim
