/*
 * Checks the rule for shared subscriptions: an option string is parsed into account names, and a
 * username and topic filter are then judged against that list. Parsing gives no policy at all when
 * it finds no name, so the tests assert that there is one before they use it.
 */
#include "share_guard/share_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvale::share_guard {
namespace {

TEST(SharePolicy, ParsesTheAccountsBetweenBlanks) {
  const auto policy = SharePolicy::parse("  h_xdomxvva \tother-instance  ");
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->accounts(), (std::vector<std::string>{"h_xdomxvva", "other-instance"}));
  // No account: the option is missing or blank.
  EXPECT_FALSE(SharePolicy::parse("").has_value());
  // Tabs separate names as spaces do, so a text of both alone holds no account.
  EXPECT_FALSE(SharePolicy::parse(" \t ").has_value());
}

TEST(SharePolicy, RefusesSharedFiltersToEveryOtherAccount) {
  const auto policy = SharePolicy::parse("h_xdomxvva other-instance");
  ASSERT_TRUE(policy.has_value());
  struct Case {
    const char* username;
    const char* filter;
    bool refused;
  };
  // The prefix counts only as exactly `$share/`. Naming a listed account as the group, as in
  // `$share/h_xdomxvva/#`, does not help A7: the username alone decides. A null username matches
  // no account.
  const Case cases[] = {
      {"h_xdomxvva", "$share/g/+/+/+/notify/boot", false},
      {"other-instance", "$share/g/+/+/+/notify/boot", false},
      {"A7", "$share/g/+/+/+/notify/boot", true},
      {"A7", "$share/anything/#", true},
      {"A7", "$share/h_xdomxvva/#", true},
      {nullptr, "$share/g/#", true},
      // Names are whole and exact.
      {"h_xdomxvv", "$share/g/#", true},
      {"h_xdomxvva ", "$share/g/#", true},
      {"H_XDOMXVVA", "$share/g/#", true},
      {"", "$share/g/#", true},
      // Not shared subscriptions: the ACL file decides.
      {"A7", "local/devid/A7/notify/boot/reply", false},
      {"A7", "#", false},
      {"A7", "$SHARE/g/#", false},
      {"A7", "$sharex/g/#", false},
      {"A7", "$SYS/#", false},
      {nullptr, "#", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.username != nullptr ? c.username : "(none)") + " " + c.filter);
    EXPECT_EQ(policy->refuses(c.username, c.filter), c.refused);
  }
}

}  // namespace
}  // namespace tarnvale::share_guard
