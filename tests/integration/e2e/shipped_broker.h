#pragma once
// A broker of a test's own, beside the stack's, running the broker settings
// and the ACL shipped in deploy/ unchanged but for the port, the paths (the
// share guard plugin's: the build's) and the service accounts; and service
// instances connected to it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::testing {

struct BrokerAccount {
  std::string user;
  std::string password;
};

class ShippedBroker {
 public:
  static constexpr int kPort = 1885;

  // Whether the shipped plugin lines stay in (Left out: the broker as it is
  // without the plugin, to show what the plugin closes).
  enum class ShareGuard { Loaded, LeftOut };

  // Each of `services` gets the ACL's service block and a place on the
  // plugin's account line (one per instance, as docs/scaling.md says);
  // `devices` are device accounts, named by their device ids. Returns once
  // the broker takes a device's login.
  ShippedBroker(const std::vector<BrokerAccount>& services, const std::vector<BrokerAccount>& devices,
                ShareGuard guard = ShareGuard::Loaded);

  // What the broker logged (its connections among them).
  std::string log() const { return process_->stderrText(); }

  // A client of `account` on this broker, sending `clientId` (default: the
  // account's name).
  static MqttTestClient::Options client(const BrokerAccount& account, const std::string& clientId = {});

  // A service instance logged in as `account`, with `mqtt` merged into its
  // configuration's "mqtt" object; returns once it is connected.
  std::unique_ptr<Process> startService(const BrokerAccount& account,
                                        const nlohmann::json& mqtt = nlohmann::json::object());

 private:
  std::string dir_;
  int services_ = 0;
  std::unique_ptr<Process> process_;
};

// The stack's service account, which the broker runs under the ACL's
// service block.
BrokerAccount stackServiceAccount();

std::string bootPayload(const std::string& uuid);
std::string uuidOfReply(const ReceivedMessage& reply);

}  // namespace tarnvale::testing
