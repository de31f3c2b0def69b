/*
 * Creates a uniquely named file and hands out its descriptor for writing, while the readers open
 * the same file by path and so leave the descriptor's position alone.
 */
#include "support/log_file.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace tarnvale::testing {

LogFile::LogFile() {
  char tmpl[] = "/tmp/tarnvale-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
}

LogFile::~LogFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogFile::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int LogFile::count(const std::string& needle) const { return countOccurrences(text(), needle); }

bool LogFile::waitFor(const std::string& needle, std::chrono::milliseconds timeout, int times) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The file is read again on each pass, so text written before the call counts as well.
  while (count(needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t nthOffset(const std::string& text, const std::string& needle, int nth) {
  std::size_t at = std::string::npos;
  std::size_t from = 0;
  for (int i = 0; i < nth; ++i) {
    at = text.find(needle, from);
    if (at == std::string::npos) return at;
    // Resumes behind the match, so occurrences do not overlap: "aa" in "aaaa" is found at 0 and 2,
    // and a third gives npos.
    from = at + needle.size();
  }
  return at;
}

}  // namespace tarnvale::testing
