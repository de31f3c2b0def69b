/*
 * Checks how many simulator processes a fleet needs when each may hold only a limited number of
 * descriptors, some of them reserved.
 */
#include "devsim/descriptor_budget.h"

#include <gtest/gtest.h>

#include "devsim/mqtt_session.h"

namespace tarnvale::devsim {
namespace {

TEST(DescriptorBudget, FleetsAreSpreadOverEnoughProcesses) {
  const int per = devicesPerProcess(20000);
  EXPECT_EQ(per, static_cast<int>((20000 - kReservedDescriptors) / kDescriptorsPerSession));
  struct Case {
    int devices, requested;
    std::uint64_t limit;
    int processes;
  };
  // A result of 0 means the fleet does not fit: 10000 devices in the one process asked for, or a
  // limit of 64. One device above per already needs a second process.
  const Case cases[] = {
      {100, 0, 20000, 1},   {per, 0, 20000, 1},   {per + 1, 0, 20000, 2}, {10000, 0, 20000, 2},
      {10000, 4, 20000, 4}, {10000, 1, 20000, 0}, {10, 0, 64, 0},         {1, 0, 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.devices << " devices, " << c.requested << " asked, limit " << c.limit);
    EXPECT_EQ(processesFor(c.devices, c.requested, c.limit), c.processes);
  }
}

}  // namespace
}  // namespace tarnvale::devsim
