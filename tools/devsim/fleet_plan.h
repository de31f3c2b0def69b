#pragma once
// Who each simulated device is and how it behaves, decided from its index
// and the seed alone, so every process of a fleet agrees without talking.
#include <array>
#include <string>
#include <vector>

#include "devsim/options.h"

namespace tarnvale::devsim {

struct DeviceProfile {
  int index = 0;
  std::string devId;        // <prefix>-00001
  std::string area;         // "local" for devices, "east" for aggregation servers
  std::string role;         // "device" or "aggserv"
  std::string roleSegment;  // "devid" or "aggid"
  bool registered = true;
  std::string applyFrom;  // "cloud" or "local" when registered
  bool noAck = false;
  bool unknownModem = false;
  bool drift = false;
  bool largeReports = false;  // configuration reports padded by 1 MiB

  // <area>/<role segment>/<device id>
  std::string topicPrefix() const { return area + "/" + roleSegment + "/" + devId; }
  // The admission code the service answers a boot with once the fleet is registered.
  int expectedCode() const { return !registered ? 2 : applyFrom == "cloud" ? 1 : 0; }
};

// Every tenth device is an aggregation server.
inline constexpr int kAggregationServerEvery = 10;

DeviceProfile profileFor(const Options& options, int index);
std::vector<DeviceProfile> fleetProfiles(const Options& options);

// A device's seven configuration documents, in the order of the document names.
std::array<std::string, 7> initialDocuments(const DeviceProfile& profile);

}  // namespace tarnvale::devsim
