#pragma once
// Points the process logger at a file for one test and reads it back: the
// one log capture of the test suites, pure and server tests alike.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvale::testing {

class LogCapture {
 public:
  explicit LogCapture(std::uint32_t level);
  ~LogCapture();  // back to stderr at level 4
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  // Empties the file: what follows is logged from its start.
  void clear();
  std::vector<std::string> lines() const;
  // Lines containing `needle`.
  std::vector<std::string> linesWith(const std::string& needle) const;
  // Waits until `needle` occurs `times` times (for logs written by other
  // threads); false on time-out.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, int times = 1) const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Offset of the `nth` (1-based) occurrence of `needle` in `text`, or npos.
std::size_t nthOffset(const std::string& text, const std::string& needle, int nth = 1);

// What follows `marker` in `line`, or "" when it does not occur.
std::string after(const std::string& line, const std::string& marker);

}  // namespace tarnvale::testing
