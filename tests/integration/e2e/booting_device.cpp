/*
 * Plays a device that boots over MQTT and tells the service's replies apart by UUID. boot() hands
 * out the UUIDs, which awaitReplies() and replyCounts() then look for among the messages the
 * client has received.
 */
#include "booting_device.h"

#include <fmt/format.h>

#include <atomic>

namespace tarnvale::testing {
namespace {

// Counts over the whole test program, so no two boots share a UUID.
std::atomic<unsigned> bootsMade{0};

}  // namespace

BootingDevice::BootingDevice(const BrokerAccount& account)
    : bootTopic_(fmt::format("local/devid/{}/notify/boot", account.user)), client_(ShippedBroker::client(account)) {
  // Subscribing here puts the subscription ahead of any publish by boot().
  client_.subscribe(bootTopic_ + "/reply", 2);
}

std::vector<std::string> BootingDevice::boot(int n) {
  std::vector<std::string> uuids;
  for (int i = 0; i < n; ++i) {
    uuids.push_back(fmt::format("00000000-0000-4000-8000-{:012x}", ++bootsMade));
    client_.publish(bootTopic_, bootPayload(uuids.back()), 2);
  }
  return uuids;
}

bool BootingDevice::awaitReplies(const std::vector<std::string>& uuids, std::chrono::milliseconds timeout) const {
  return client_.waitUntil(
      [&](const std::vector<ReceivedMessage>& received) {
        std::map<std::string, int> seen;
        for (const auto& m : received) ++seen[uuidOfReply(m)];
        for (const auto& u : uuids) {
          // One reply per UUID is enough: an empty list succeeds at once, and duplicates show only
          // in replyCounts().
          if (seen.count(u) == 0) return false;
        }
        return true;
      },
      timeout);
}

std::map<std::string, int> BootingDevice::replyCounts() const {
  std::map<std::string, int> counts;
  for (const auto& m : client_.received()) ++counts[uuidOfReply(m)];
  return counts;
}

}  // namespace tarnvale::testing
