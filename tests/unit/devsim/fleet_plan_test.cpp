/*
 * Checks that a device's profile follows from the options and its index alone, so separate
 * processes can compute parts of one fleet without exchanging anything. Single profiles are
 * compared with those of a whole generated fleet, whose shares are counted against the requested
 * percentages.
 */
#include "devsim/fleet_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

namespace tarnvale::devsim {
namespace {

TEST(FleetPlan, IdsRolesAndTopics) {
  Options o;
  o.prefix = "sim";
  const auto first = profileFor(o, 0);
  EXPECT_EQ(first.devId, "sim-00001");
  EXPECT_EQ(first.role, "device");
  EXPECT_EQ(first.topicPrefix(), "local/devid/sim-00001");
  // Ids count from 1 and are padded to five digits, so index 9 becomes 00010.
  const auto tenth = profileFor(o, 9);
  EXPECT_EQ(tenth.role, "aggserv");
  EXPECT_EQ(tenth.topicPrefix(), "east/aggid/sim-00010");
}

TEST(FleetPlan, SharesFollowThePercentagesAndTheSeed) {
  Options o;
  o.devices = 10000;
  o.unregisteredPercent = 10;
  o.noAckPercent = 25;
  o.unknownModemPercent = 0;
  o.driftPercent = 100;
  const auto fleet = fleetProfiles(o);
  int unregistered = 0, noAck = 0, unknown = 0, drift = 0, cloud = 0;
  std::set<std::string> ids;
  for (const auto& p : fleet) {
    ids.insert(p.devId);
    unregistered += p.registered ? 0 : 1;
    noAck += p.noAck ? 1 : 0;
    unknown += p.unknownModem ? 1 : 0;
    drift += p.drift ? 1 : 0;
    cloud += p.applyFrom == "cloud" ? 1 : 0;
    // Being unregistered comes first: such a device expects code 2 even when its applyFrom is
    // cloud.
    EXPECT_EQ(p.expectedCode(), !p.registered ? 2 : p.applyFrom == "cloud" ? 1 : 0);
  }
  EXPECT_EQ(ids.size(), fleet.size());
  // 10 percent of 10000 is 1000; the margin allows for shares that are drawn per device and not
  // dealt out exactly.
  EXPECT_NEAR(unregistered, 1000, 150);
  EXPECT_NEAR(noAck, 2500, 200);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(drift, 10000);
  EXPECT_NEAR(cloud, 4500, 300);

  // Every process of a fleet computes the same profiles; another seed differs.
  EXPECT_EQ(profileFor(o, 1234).registered, fleet[1234].registered);
  Options other = o;
  other.seed = 2;
  int differ = 0;
  // With a 25 percent share, two independent draws differ for about 2 * 0.25 * 0.75, or 375 in
  // 1000 devices, so 100 is a loose lower bound.
  for (int i = 0; i < 1000; ++i) differ += profileFor(other, i).noAck != fleet[static_cast<std::size_t>(i)].noAck;
  EXPECT_GT(differ, 100);
}

TEST(FleetPlan, DocumentsAreJson) {
  Options o;
  for (const auto& doc : initialDocuments(profileFor(o, 41))) {
    EXPECT_TRUE(nlohmann::json::accept(doc)) << doc;
  }
}

}  // namespace
}  // namespace tarnvale::devsim
