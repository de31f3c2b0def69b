#pragma once
// Stands in for journald's native socket: a directory that a service sees
// as /run (ProcessOptions::runDir), holding systemd/journal/socket, and a
// thread that collects every datagram sent there, decoded into its fields.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::testing {

// One journal entry: field name -> value (a field given twice keeps the last).
using JournalFields = std::map<std::string, std::string>;

// Decodes the native protocol: "NAME=value\n", or "NAME\n", a 64-bit
// little-endian length, the value's bytes and "\n". Empty when malformed.
JournalFields decodeJournalEntry(const std::string& datagram);

class JournalListener {
 public:
  JournalListener();
  ~JournalListener();
  JournalListener(const JournalListener&) = delete;
  JournalListener& operator=(const JournalListener&) = delete;

  // The directory to hand over as the service's /run.
  const std::string& runDir() const { return dir_; }
  // Every entry received so far, in order.
  std::vector<JournalFields> entries() const;
  // Waits until `count` entries satisfy `match`; false on time-out.
  bool waitFor(const std::function<bool(const JournalFields&)>& match, std::chrono::milliseconds timeout,
               std::size_t count = 1) const;

 private:
  void run();

  std::string dir_;
  std::string socketPath_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<JournalFields> entries_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace tarnvale::testing
