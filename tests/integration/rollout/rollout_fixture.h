#pragma once
// Rollouts end to end: the real service (started afresh per test), devices
// registered with a role, tarnvalectl, the rollout rows, and test devices
// that acknowledge the pushes they receive or stay silent.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "tool_process.h"

namespace tarnvale::testing {

// Answers the file pushes a test device has received: each pushed device
// acknowledges the digest of what it received, unless it is silent.
class Acknowledger {
 public:
  explicit Acknowledger(TestDevice& device) : device_(&device) {}
  void setDevice(TestDevice& device) {
    device_ = &device;
    seen_ = 0;
  }
  // Handles what arrived since the last turn.
  void turn();

  std::set<std::string> silent;
  std::map<std::string, int> pushes;  // device id -> file pushes received

 private:
  TestDevice* device_;
  std::size_t seen_ = 0;
};

class RolloutTest : public FaultTest {
 protected:
  void SetUp() override;

  // Registers devices of area "local" and role "device" whose fib.json is kOldFib.
  void addRolloutDevices(const std::vector<std::string>& ids);
  // tarnvalectl with `args`, against the stack's database.
  ToolRun ctl(const std::vector<std::string>& args);
  // `rollout start NAME --doc fib=<kNewFib file> --devices <ids> --batch-size N` and `extra`.
  ToolRun startRollout(const std::string& name, const std::vector<std::string>& ids, int batchSize,
                       const std::vector<std::string>& extra = {});

  std::string rolloutState(const std::string& name);
  // Each device's state, in the rollout's order.
  std::vector<std::string> deviceStates(const std::string& name);
  // Lets `acknowledger` answer until the rollout's state satisfies `done`; false at the deadline.
  bool driveUntil(Acknowledger& acknowledger, const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool driveUntilState(Acknowledger& acknowledger, const std::string& name, const std::string& state,
                       std::chrono::milliseconds timeout = 60s);
  int rolloutCount();

  static constexpr const char* kOldFib = "{\"routes\":[]}";
  static constexpr const char* kNewFib = "{\"routes\":[{\"to\":\"10.0.0.0/8\"}]}";
  std::string configPath_ = "/etc/tarnvale.json";
  std::unique_ptr<TempFile> newFib_;
  std::vector<std::unique_ptr<TempFile>> files_;
};

// The file push topic of a device.
std::string fibPushTopic(const std::string& devId);

}  // namespace tarnvale::testing
