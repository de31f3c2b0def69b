#pragma once
// The one process logger. Use the TV_* macros: a call whose level is filtered
// out costs one atomic load and formats nothing.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "logging/caller.h"
#include "logging/level.h"
#include "logging/line_formatter.h"

namespace tarnvale::logging {

class Logger {
 public:
  explicit Logger(std::uint32_t level, int fd = 2);

  void setLevel(std::uint32_t level) { level_.store(level, std::memory_order_relaxed); }
  std::uint32_t level() const { return level_.load(std::memory_order_relaxed); }
  bool enabled(Level level) const { return static_cast<std::uint32_t>(level) <= this->level(); }

  // Renders and writes one entry in a single write; fatal entries end the
  // process with status 1 afterwards. `function` is the caller's own name.
  void write(Level level, std::string_view file, int line, std::string_view function, std::string_view message);
  // Ends the process with status 1 (what a filtered fatal call still does).
  [[noreturn]] static void exitFatal();

  // Tests point the logger at a pipe or file; whether it is the journal
  // stream (and the journal's socket is there) is looked up again.
  void setFd(int fd);

  // From now on only the calling thread's entries are written: the process
  // is leaving, and a thread it leaves behind (a handler still running)
  // writes nothing after the last line.
  void keepOnlyCallingThread();

 private:
  std::atomic<std::uint32_t> level_;
  std::atomic<int> fd_;
  std::atomic<bool> journal_;  // fd_ is the journal stream: lines carry "<N>"
  std::atomic<bool> native_;   // and journald's socket is there: one native entry per call
  LineFormatter formatter_;
  std::mutex mu_;         // one entry is formatted and written at a time
  std::thread::id only_;  // guarded by mu_: the one thread still written; none: every thread
};

// Created at first use (before main, by the module's static initialiser)
// at level 4 (info).
Logger& processLogger();

// One entry on the process logger as if `site` had made it.
void logAs(const CallSite& site, Level level, std::string_view message);

}  // namespace tarnvale::logging

// Lines logged inside a lambda name the function the lambda belongs to.
#define TV_LOG(lvl, ...)                                                                                              \
  do {                                                                                                                \
    auto& tvLogger_ = ::tarnvale::logging::processLogger();                                                           \
    const auto tvLevel_ = (lvl);                                                                                      \
    if (tvLogger_.enabled(tvLevel_)) {                                                                                \
      constexpr std::string_view tvFunction_ = ::tarnvale::logging::enclosingFunction(__func__, __PRETTY_FUNCTION__); \
      tvLogger_.write(tvLevel_, __FILE__, __LINE__, tvFunction_, ::fmt::format(__VA_ARGS__));                         \
    } else if (tvLevel_ == ::tarnvale::logging::Level::Fatal) {                                                       \
      ::tarnvale::logging::Logger::exitFatal();                                                                       \
    }                                                                                                                 \
  } while (0)

#define TV_FATAL(...) TV_LOG(::tarnvale::logging::Level::Fatal, __VA_ARGS__)
#define TV_ERROR(...) TV_LOG(::tarnvale::logging::Level::Error, __VA_ARGS__)
#define TV_WARN(...) TV_LOG(::tarnvale::logging::Level::Warning, __VA_ARGS__)
#define TV_INFO(...) TV_LOG(::tarnvale::logging::Level::Info, __VA_ARGS__)
#define TV_DEBUG(...) TV_LOG(::tarnvale::logging::Level::Debug, __VA_ARGS__)
#define TV_TRACE(...) TV_LOG(::tarnvale::logging::Level::Trace, __VA_ARGS__)
