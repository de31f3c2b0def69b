/*
 * Sends the process-wide logger to a temporary file and reads that file back from disk for each
 * query, so that the searches and the waiting all see what has been written so far. The logger is
 * shared, so two captures must not overlap: the first to end would point it back at stderr.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logging/logger.h"

namespace tarnvale::testing {

LogCapture::LogCapture(std::uint32_t level) {
  char tmpl[] = "/tmp/tarnvale-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  logging::processLogger().setFd(fd_);
  logging::processLogger().setLevel(level);
}

LogCapture::~LogCapture() {
  // The logger leaves the descriptor before it is closed; otherwise a late line could go to a
  // closed descriptor or to one reused for another file.
  logging::processLogger().setFd(2);
  logging::processLogger().setLevel(static_cast<std::uint32_t>(logging::Level::Info));
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void LogCapture::clear() {
  // The logger writes at the file offset: rewind it with the truncation.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("cannot empty the log file");
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::linesWith(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout, int times) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text is searched before the clock is checked, so even a zero time-out gets one look.
  while (nthOffset(text(), needle, times) == std::string::npos) {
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
    // The search resumes after the whole match, so overlapping ones do not count: "aa" occurs
    // twice in "aaaa", at 0 and 2. An nth of 0 gives npos.
    from = at + needle.size();
  }
  return at;
}

std::string after(const std::string& line, const std::string& marker) {
  const auto pos = line.find(marker);
  return pos == std::string::npos ? std::string() : line.substr(pos + marker.size());
}

}  // namespace tarnvale::testing
