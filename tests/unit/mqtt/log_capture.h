/*
 * Logger output goes to a fresh file from construction to destruction, and text() rereads that
 * file from its start by path at each call.
 */
#pragma once
// Points the process logger at a temporary file for one test.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/logger.h"

namespace tarnvale::mqtt::testing {

class LogCapture {
 public:
  explicit LogCapture(std::uint32_t level = 5) {
    char tmpl[] = "/tmp/tarnvale-mqtt-unit-XXXXXX";
    // mkstemp writes the chosen name over the X's, so path_ is copied only afterwards.
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    logging::processLogger().setFd(fd_);
    logging::processLogger().setLevel(level);
  }
  ~LogCapture() {
    // The logger moves to stderr before fd_ closes, so it never holds a closed descriptor.
    logging::processLogger().setFd(2);
    logging::processLogger().setLevel(4);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace tarnvale::mqtt::testing
