#pragma once
// A temporary file that a component's log is pointed at (for the service's
// logger: processLogger().setFd(file.fd())), with waits on its content.
#include <chrono>
#include <string>

namespace tarnvale::testing {

class LogFile {
 public:
  LogFile();   // creates the file under /tmp
  ~LogFile();  // closes and removes it
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int fd() const { return fd_; }
  std::string text() const;
  int count(const std::string& needle) const;
  // Waits until `needle` occurs `times` times; false on time-out.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, int times = 1) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Offset of the `nth` (1-based) occurrence of `needle` in `text`, or npos.
std::size_t nthOffset(const std::string& text, const std::string& needle, int nth = 1);

}  // namespace tarnvale::testing
