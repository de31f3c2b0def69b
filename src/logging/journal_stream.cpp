/*
 * Finds out whether a descriptor is the journal's stream and marks lines with their priority for
 * it. The descriptor's own device and inode are compared with the pair in JOURNAL_STREAM, so a
 * variable inherited from a parent does not count once the output is redirected. A missing or
 * malformed value, or a failed fstat, means no.
 */
#include "logging/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace tarnvale::logging {
namespace {

// The whole text must be a decimal number: from_chars stops at the first other character, so "12x"
// fails the end check, and overflow fails through `ec`.
bool parseUnsigned(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view value(journalStream);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parseUnsigned(value.substr(0, colon), device) || !parseUnsigned(value.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

bool isJournalStream(int fd) {
  // The service never changes its environment, so reading it is safe.
  return isJournalStream(fd, std::getenv("JOURNAL_STREAM"));  // NOLINT(concurrency-mt-unsafe)
}

int syslogPriority(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal: return 2;
    case Level::Error: return 3;
    case Level::Warning: return 4;
    case Level::Info: return 6;
    case Level::Debug:
    case Level::Trace: return 7;
  }
  return 6;
}

void appendWithPriority(Level level, std::string_view text, std::string& out) {
  // One digit is enough because priorities run from 2 to 7. The array has no terminator, so its
  // size is exactly the prefix's length.
  const char prefix[] = {'<', static_cast<char>('0' + syslogPriority(level)), '>'};
  while (!text.empty()) {
    const auto newline = text.find('\n');
    // The line break stays with its line, so "a\nb\n" at error becomes "<3>a\n<3>b\n" with no
    // prefix left dangling.
    const auto lineEnd = newline == std::string_view::npos ? text.size() : newline + 1;
    out.append(prefix, sizeof prefix);
    out.append(text.substr(0, lineEnd));
    text.remove_prefix(lineEnd);
  }
}

}  // namespace tarnvale::logging
