#include "logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/write_all.h"
#include "logging/journal_stream.h"

namespace tarnvale::logging {
namespace {
// Qualified names take the form "tarnvale.<function>", so the function field
// is the caller's innermost name with its leading dot (".pnBootHandle").
constexpr std::string_view kModulePrefix = "tarnvale.";

}  // namespace

Logger::Logger(std::uint32_t level, int fd) : level_(level), fd_(fd), journal_(isJournalStream(fd)) {}

void Logger::setFd(int fd) {
  journal_.store(isJournalStream(fd), std::memory_order_relaxed);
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
    formatter_.format(Entry{level, file, line, qualified, message}, buffer);
    if (journal_.load(std::memory_order_relaxed)) {
      prefixed.clear();
      appendWithPriority(level, buffer, prefixed);
      writeAll(fd_.load(std::memory_order_relaxed), prefixed);
    } else {
      writeAll(fd_.load(std::memory_order_relaxed), buffer);
    }
  }
  if (level == Level::Fatal) exitFatal();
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
  if (level <= Level::Error) ++detail::errorEntries;
  Logger& logger = processLogger();
  if (logger.enabled(level)) logger.write(level, site.file, site.line, site.function, message);
}

}  // namespace tarnvale::logging
