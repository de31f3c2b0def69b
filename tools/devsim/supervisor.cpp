/*
 * Forks the workers, gives each a pipe in either direction, then runs one poll loop over their up
 * pipes and a pipe fed by the signal handler. Workers send ready, fail and stats lines; once all
 * are ready, a go line with a common start time releases the load, while signals become stop and
 * quit lines. When every up pipe has ended, the children are reaped and the last stats held for
 * each are merged into the summary and the exit status.
 */
#include "devsim/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "devsim/event_loop.h"
#include "devsim/fleet_stats.h"
#include "devsim/worker.h"

namespace tarnvale::devsim {

namespace {

int signalPipe[2] = {-1, -1};

// Runs in signal context, so it calls only write, which is async-signal-safe. The pipe is
// non-blocking: when it is full the byte is dropped instead of hanging the handler.
void onSignal(int) {
  const char c = 's';
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

struct WorkerProcess {
  pid_t pid = -1;
  int up = -1;    // worker -> supervisor
  int down = -1;  // supervisor -> worker
  std::string pending;
  FleetStats latest;
  bool ready = false;
  bool open = true;  // its up pipe has not ended
};

void send(WorkerProcess& w, const std::string& line) {
  if (w.down < 0) return;
  [[maybe_unused]] const auto n = ::write(w.down, line.data(), line.size());
}

// Flushes because the live line has no newline and would otherwise sit in the buffer.
void out(const std::string& text) {
  fmt::print("{}", text);
  (void)std::fflush(stdout);
}

}  // namespace

int superviseFleet(const Options& options, const std::vector<DeviceProfile>& fleet, int processes,
                   const BrokerAccount& account) {
  // Nothing buffered may be printed twice by the forked workers.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  std::vector<WorkerProcess> workers(static_cast<std::size_t>(processes));
  for (int p = 0; p < processes; ++p) {
    std::vector<DeviceProfile> share;
    // Deals the fleet round robin: ten devices over three processes give indexes 0, 3, 6 and 9 to
    // the first and three devices to each of the others.
    for (std::size_t i = static_cast<std::size_t>(p); i < fleet.size(); i += static_cast<std::size_t>(processes)) {
      share.push_back(fleet[i]);
    }
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
      std::perror("devsim: pipe");
      return 1;
    }
    // At a total rate of 50, shares of 4, 3 and 3 devices run at 20, 15 and 15, which again add up
    // to 50.
    const double rate = options.rate * static_cast<double>(share.size()) / static_cast<double>(fleet.size());
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("devsim: fork");
      return 1;
    }
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      // An inherited copy of an earlier worker's down pipe would keep that worker from seeing end
      // of file, its cue to quit, if the supervisor died.
      for (int q = 0; q < p; ++q) {
        ::close(workers[static_cast<std::size_t>(q)].up);
        ::close(workers[static_cast<std::size_t>(q)].down);
      }
      // _Exit skips the exit handlers and static destructors copied from the parent.
      std::_Exit(runWorker(options, share, rate, account, up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    workers[static_cast<std::size_t>(p)] = {pid, up[0], down[1], {}, {}, false, true};
  }

  // Made after the forks so that no worker inherits it, and before the handler that writes to it
  // is installed.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);

  // On a terminal a live line, redrawn every second, and a lasting "fleet:"
  // line every few seconds; elsewhere only the "fleet:" lines.
  const bool tty = ::isatty(STDOUT_FILENO) != 0;
  constexpr std::uint64_t kLiveEveryUs = 1'000'000;
  const auto reportEveryUs = static_cast<std::uint64_t>(options.reportEvery * 1e6);
  int interrupts = 0;
  bool going = false;
  std::string firstFailure;
  FleetStats previous;
  std::uint64_t previousUs = steadyMicros(), nextLive = previousUs + kLiveEveryUs,
                nextReport = previousUs + reportEveryUs;

  const auto total = [&workers] {
    FleetStats s;
    for (const auto& w : workers) s.merge(w.latest);
    return s;
  };

  while (std::any_of(workers.begin(), workers.end(), [](const WorkerProcess& w) { return w.open; })) {
    std::vector<pollfd> fds{{signalPipe[0], POLLIN, 0}};
    // A closed worker gets fd -1, which poll skips, so fds[i + 1] stays matched to workers[i].
    for (const auto& w : workers) fds.push_back({w.open ? w.up : -1, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    if ((fds[0].revents & POLLIN) != 0) {
      char buf[16];
      // Counts reads, not signals: two signals that arrive before one read make a single
      // interrupt. The first asks for a drain, later ones for an immediate end.
      while (::read(signalPipe[0], buf, sizeof buf) > 0) {
        ++interrupts;
        for (auto& w : workers) send(w, interrupts == 1 ? "stop\n" : "quit\n");
      }
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
      WorkerProcess& w = workers[i];
      if (!w.open || (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(w.up, buf, sizeof buf);
      if (n <= 0) {
        w.open = false;
        continue;
      }
      w.pending.append(buf, static_cast<std::size_t>(n));
      // A read may hold several lines or part of one: "rea" stays in pending until "dy" and the
      // newline arrive.
      for (auto nl = w.pending.find('\n'); nl != std::string::npos; nl = w.pending.find('\n')) {
        const std::string line = w.pending.substr(0, nl);
        w.pending.erase(0, nl + 1);
        if (line == "ready") {
          w.ready = true;
        } else if (line.rfind("stats ", 0) == 0) {
          auto parsed = FleetStats::parse(std::string_view(line).substr(6));
          // Each stats line replaces the one before, so a line that fails to parse merely leaves
          // older counts in place. Unmatched lines, such as done, are ignored.
          if (!parsed.error) w.latest = parsed.value;
        } else if (line.rfind("fail ", 0) == 0 && firstFailure.empty()) {
          firstFailure = line.substr(5);
        }
      }
    }
    // Goes out at most once, and not at all after an interrupt, since the workers have then been
    // told to stop.
    if (!going && interrupts == 0 &&
        std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w.ready; })) {
      going = true;
      const std::string go = fmt::format("go {}\n", steadyMicros());
      for (auto& w : workers) send(w, go);
    }
    const std::uint64_t now = steadyMicros();
    if (now >= nextReport) {
      out(std::string(tty ? "\r\033[K" : "") + summaryLine(total()) + "\n");
      nextReport = now + reportEveryUs;
    }
    if (tty && now >= nextLive) {
      const FleetStats s = total();
      const char* phase = !going ? "connecting" : interrupts > 0 ? "stopping" : "running";
      out(fmt::format("\r\033[K[{}] {}", phase,
                      progressLine(s, previous, static_cast<double>(now - previousUs) / 1e6)));
      // The next live line compares against these counts over the time really elapsed, which can
      // exceed a second.
      previous = s;
      previousUs = now;
      nextLive = now + kLiveEveryUs;
    }
  }

  bool workerFailed = false;
  for (auto& w : workers) {
    int status = 0;
    ::waitpid(w.pid, &status, 0);
    // Death by a signal counts as a failure too, not just a nonzero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) workerFailed = true;
    ::close(w.up);
    ::close(w.down);
  }
  const FleetStats s = total();
  out(std::string(tty ? "\r\033[K" : "") + summaryLine(s) + "\n");
  int status = 0;
  if (s.connectFailed > 0) {
    fmt::print(stderr, "devsim: {} devices could not connect to {}:{} (first: {})\n", s.connectFailed, account.host,
               account.port, firstFailure);
    status = 1;
  }
  if (s.open > 0) {
    fmt::print(stderr, "devsim: {} boots went unanswered\n", s.open);
    status = 1;
  }
  if (workerFailed) {
    fmt::print(stderr, "devsim: a worker process ended abnormally\n");
    status = 1;
  }
  return status;
}

}  // namespace tarnvale::devsim
