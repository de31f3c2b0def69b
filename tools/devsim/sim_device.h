#pragma once
// One simulated device: boots with a fresh UUID and matches each reply to
// its open boots in order; after an answered boot it reports its
// configuration, its digests and its modem revisions, adopts what the
// service sends back and acknowledges pushed files (unless it is one that
// never does).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "devsim/fleet_plan.h"
#include "devsim/fleet_stats.h"
#include "devsim/mqtt_session.h"
#include "devsim/options.h"
#include "protocol/uuid.h"

namespace tarnvale::devsim {

// What a device needs from the event loop that runs it.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual std::uint64_t nowUs() const = 0;
  virtual FleetStats& stats() = 0;
  virtual protocol::Uuid newUuid() = 0;
  // Runs `action` on the loop thread at `atUs` or later.
  virtual void schedule(std::uint64_t atUs, std::function<void()> action) = 0;
  // The device queued something to send.
  virtual void touched(int slot) = 0;
  // A boot of the device was answered (window mode sends the next one).
  virtual void answered(int slot) = 0;
  // The device is connected and subscribed, or has failed for good.
  virtual void settled(int slot, bool ok, const std::string& why) = 0;
};

class SimDevice final : public SessionListener {
 public:
  enum class State { Idle, Connecting, Ready, Failed };

  SimDevice(int slot, DeviceProfile profile, const Options& options, DeviceHost& host);

  const DeviceProfile& profile() const { return profile_; }
  MqttSession& session() { return session_; }
  State state() const { return state_; }
  std::size_t openBoots() const { return open_.size(); }
  std::uint64_t connectStartedUs() const { return connectStartedUs_; }

  // Connects and queues CONNECT; the subscriptions follow the CONNACK.
  void startConnect(const BrokerAccount& account);
  // Gives up: connection refused, timed out or lost.
  void fail(const std::string& why);
  // Sends one boot notification (QoS 2) with a fresh UUID.
  bool boot();

  void onConnected(int connackCode) override;
  void onSubscribed() override;
  void onMessage(std::string_view topic, std::string_view payload) override;

 private:
  struct OpenBoot {
    protocol::Uuid uuid;
    std::uint64_t sentUs;
  };

  void onBootReply(std::string_view payload);
  void onConfigUpdate(std::string_view payload);
  void onFilePush(std::string_view topic, std::string_view payload);
  // The reports that follow an answered boot.
  void reportAfterBoot(std::int64_t code);
  // False when the library refused the message (no connection, out of memory).
  bool publish(const std::string& suffix, std::string_view payload, int qos);
  std::string digestOf(std::string_view name) const;

  const int slot_;
  const DeviceProfile profile_;
  const Options& options_;
  DeviceHost& host_;
  MqttSession session_;
  State state_ = State::Idle;
  std::uint64_t connectStartedUs_ = 0;
  std::deque<OpenBoot> open_;  // in the order sent
  protocol::Uuid currentBoot_;
  std::uint64_t boots_ = 0;
  std::map<std::string, std::string, std::less<>> documents_;  // document name -> text
};

}  // namespace tarnvale::devsim
