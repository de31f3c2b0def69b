/*
 * Holds topicMatchesFilter to two tables of filter and topic pairs, one that must match and one
 * that must not. One test walks each table, so a rule is added or changed as a row, without new
 * test code. Several filters stand in both tables with topics that differ by a level, which pins
 * both sides of a rule.
 */
#include "mqtt/topic_filter.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnvale::mqtt {
namespace {

// Both views point at string literals, which live as long as the program, so the tables can be
// constexpr.
struct Case {
  std::string_view filter;
  std::string_view topic;
};

// Empty levels count like others: "/" is two of them and so fits "+/+", and "//A7/notify/boot" has
// five levels, the first two empty.
constexpr Case kMatches[] = {
    {"a/b/c", "a/b/c"},
    {"+/devid/+/notify/network/modem/revision", "local/devid/A7/notify/network/modem/revision"},
    {"+/+/+/notify/boot", "local/devid/A7/notify/boot"},
    {"+/+/+/notify/boot", "east/aggid/G2/notify/boot"},
    {"+/+/+/notify/boot", "local/router/A7/notify/boot"},
    {"+/+/+/notify/boot", "local/devid//notify/boot"},  // "+" matches an empty level
    {"+/+/+/notify/boot", "//A7/notify/boot"},
    {"+/+/+/report/config", "local/devid/A7/report/config"},
    {"+/+/+/report/config/md5", "local/devid/A7/report/config/md5"},
    {"+/+/+/report/file/+/md5", "local/devid/A7/report/file/fib/md5"},
    {"+/+/+/cmd/file/+/content/md5", "local/aggid/G2/cmd/file/firewall/content/md5"},
    {"#", "a"},
    {"#", "a/b/c"},
    {"#", "/"},
    {"a/#", "a"},  // "#" also covers the parent level
    {"a/#", "a/b"},
    {"a/#", "a/b/c"},
    {"a/+/#", "a/b"},
    {"+", "a"},
    {"+/+", "/"},
    {"/+", "/a"},
    {"$SYS/+", "$SYS/uptime"},  // a "$" topic is reached by a filter naming it
};

// A trailing slash adds a level: "a/b/" has three, "a/b" two. Likewise "/a" has two levels, too
// many for a lone "+".
constexpr Case kDoesNotMatch[] = {
    {"a/b/c", "a/b"},
    {"a/b", "a/b/c"},
    {"a/b", "A/b"},  // case-sensitive
    {"a/b", "a/b/"},
    {"+/devid/+/notify/network/modem/revision", "local/aggid/A7/notify/network/modem/revision"},
    {"+/+/+/report/config", "local/devid/A7/report/config/md5"},  // "+" is exactly one level
    {"+/+/+/report/config/md5", "local/devid/A7/report/config"},
    {"+/+/+/notify/boot", "local/devid/A7/notify/boot/reply"},
    {"+/+/+/notify/boot", "local/devid/notify/boot"},
    {"+/+/+/report/file/+/md5", "local/devid/A7/report/file/md5"},
    {"+/+/+/cmd/file/+/content/md5", "local/devid/A7/cmd/file/fib/content"},
    {"+", "a/b"},
    {"+", "/a"},
    {"a/+", "a"},
    {"#", "$SYS/uptime"},  // wildcards at the first level never reach "$" topics
    {"+/uptime", "$SYS/uptime"},
    {"a/#/b", "a/x/b"},  // "#" only as the whole last level
    {"a/b#", "a/b"},
    {"", "a"},
    {"a", ""},
    {"+", ""},  // the empty topic is no topic name
};

TEST(TopicMatchesFilter, Matches) {
  for (const auto& c : kMatches) {
    // EXPECT lets the loop go on after a failure, so the trace must name the pair that failed.
    SCOPED_TRACE(testing::Message() << c.filter << " ~ " << c.topic);
    EXPECT_TRUE(topicMatchesFilter(c.filter, c.topic));
  }
}

TEST(TopicMatchesFilter, DoesNotMatch) {
  for (const auto& c : kDoesNotMatch) {
    SCOPED_TRACE(testing::Message() << c.filter << " !~ " << c.topic);
    EXPECT_FALSE(topicMatchesFilter(c.filter, c.topic));
  }
}

}  // namespace
}  // namespace tarnvale::mqtt
