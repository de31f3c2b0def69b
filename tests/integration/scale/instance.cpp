/*
 * Runs one service process on a configuration file of its own, so that several can work side by
 * side on one stack. The constructor only writes files; start launches the process and returns
 * once it is connected, and stop signals it and waits for the exit.
 */
#include "instance.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

namespace tarnvale::testing {

using namespace std::chrono_literals;

Instance::Instance(std::string name, nlohmann::json mqtt, unsigned workers) : name_(std::move(name)) {
  auto cfg = nlohmann::json::parse(stackConfig(4));
  // Replaces only the keys given; the stack's other mqtt settings stay.
  cfg["mqtt"].update(mqtt);
  cfg["workers"] = workers;
  configPath_ = env("TARNVALE_SANDBOX_DIR") + "/" + name_ + ".json";
  std::ofstream out(configPath_, std::ios::trunc);
  out << cfg.dump();
  if (!out) throw std::runtime_error("cannot write " + configPath_);
  // The mount point of every instance's own file.
  writeServiceConfig("{}");
}

void Instance::start() {
  ProcessOptions options;
  options.configFile = configPath_;
  process_ = std::make_unique<Process>(std::vector<std::string>{serviceBinary()}, options);
  // The new process begins a new log, so an old offset would hide its first lines.
  mark_ = 0;
  ASSERT_TRUE(process_->waitForStderr("Connected\n", 30s)) << name_ << ":\n" << process_->stderrText();
}

void Instance::stop(int signal) {
  if (!process_) return;
  process_->signal(signal);
  const auto status = process_->waitExit(20s);
  ASSERT_TRUE(status.has_value()) << name_ << " did not stop";
  // A killed process has no clean exit status to expect.
  if (signal == SIGTERM) {
    EXPECT_EQ(*status, 0) << name_;
  }
}

int Instance::count(const std::string& needle) const {
  const std::string text = log();
  // substr throws when the offset lies past the end.
  return countOccurrences(mark_ < text.size() ? text.substr(mark_) : std::string(), needle);
}

bool awaitCondition(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace tarnvale::testing
