#include "logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/write_all.h"
#include "logging/journal_entry.h"
#include "logging/journal_stream.h"
#include "logging/subject.h"

namespace tarnvale::logging {
namespace {
// Qualified names take the form "tarnvale.<function>", so the function field
// is the caller's innermost name with its leading dot (".pnBootHandle").
constexpr std::string_view kModulePrefix = "tarnvale.";

}  // namespace

Logger::Logger(std::uint32_t level, int fd)
    : level_(level), fd_(fd), journal_(isJournalStream(fd)), native_(journal_ && journalSocketPresent()) {}

void Logger::setFd(int fd) {
  const bool journal = isJournalStream(fd);
  journal_.store(journal, std::memory_order_relaxed);
  native_.store(journal && journalSocketPresent(), std::memory_order_relaxed);
  fd_.store(fd, std::memory_order_relaxed);
}

void Logger::write(Level level, std::string_view file, int line, std::string_view function, std::string_view message) {
  thread_local std::string qualified;
  thread_local std::string buffer;
  thread_local std::string prefixed;
  qualified.assign(kModulePrefix);
  qualified.append(function);
  buffer.clear();
  {
    std::lock_guard lock(mu_);
    if (only_ != std::thread::id() && only_ != std::this_thread::get_id()) return;
    formatter_.format(Entry{level, file, line, qualified, message}, buffer);
    // Under journald, one entry per call through the native protocol; when
    // the journal's socket does not take it, the stream with priorities.
    if (!journal_.load(std::memory_order_relaxed)) {
      writeAll(fd_.load(std::memory_order_relaxed), buffer);
    } else if (!native_.load(std::memory_order_relaxed) ||
               !sendJournalEntry(JournalEntry{level, buffer, file, line, function, currentSubject()})) {
      prefixed.clear();
      appendWithPriority(level, buffer, prefixed);
      writeAll(fd_.load(std::memory_order_relaxed), prefixed);
    }
  }
  if (level == Level::Fatal) exitFatal();
}

void Logger::keepOnlyCallingThread() {
  std::lock_guard lock(mu_);
  only_ = std::this_thread::get_id();
}

void Logger::exitFatal() { ::_exit(1); }

Logger& processLogger() {
  static Logger logger(static_cast<std::uint32_t>(Level::Info));
  return logger;
}

namespace {
// Module initialisation: the logger exists before main runs.
[[maybe_unused]] const Logger& kInitialised = processLogger();
}  // namespace

void logAs(const CallSite& site, Level level, std::string_view message) {
  Logger& logger = processLogger();
  if (logger.enabled(level)) logger.write(level, site.file, site.line, site.function, message);
}

}  // namespace tarnvale::logging
