#pragma once
// One service instance of a scaled-out group: the real binary with a
// configuration file of its own, and counts of what its log shows.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace tarnvale::testing {

class Instance {
 public:
  // `mqtt` is merged into the stack configuration's "mqtt" object; `workers`
  // sets the delivery lanes. Nothing starts until start().
  Instance(std::string name, nlohmann::json mqtt, unsigned workers = 1);

  // Starts the service and waits for its broker connection.
  void start();
  void stop(int signal);  // and waits for its exit
  bool running() const { return process_ && process_->running(); }
  int pid() const { return process_ ? process_->pid() : -1; }

  const std::string& name() const { return name_; }
  std::string log() const { return process_ ? process_->stderrText() : std::string(); }
  // Occurrences of `needle` in the log since the last mark().
  int count(const std::string& needle) const;
  void mark() { mark_ = log().size(); }

 private:
  std::string name_;
  std::string configPath_;
  std::unique_ptr<Process> process_;
  std::size_t mark_ = 0;
};

// Waits until `done` holds; false at the deadline.
bool awaitCondition(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace tarnvale::testing
