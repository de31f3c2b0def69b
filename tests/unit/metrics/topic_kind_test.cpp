/*
 * Checks that topicKindIndex maps a topic to a fixed kind by dropping its first three levels and
 * the file name inside, with everything else falling to "other".
 */
#include "metrics/topic_kind.h"

#include <gtest/gtest.h>

namespace tarnvale::metrics {
namespace {

TEST(TopicKind, TopicsAreNamedByTheirOwnWords) {
  struct Case {
    std::string_view topic;
    std::string_view kind;
  };
  // For report/file/fib/md5 the level fib is left out of the kind, and without such a level the
  // topic is "other". Two leading levels, other letter case or an extra level at the end also give
  // "other".
  const Case cases[] = {
      {"local/devid/A7/notify/boot", "notify/boot"},
      {"east/aggid/G2/notify/boot", "notify/boot"},
      {"local/devid/A7/report/config", "report/config"},
      {"local/devid/A7/notify/config/md5", "notify/config/md5"},
      {"local/devid/A7/report/config/md5", "report/config/md5"},
      {"local/devid/A7/report/file/fib/md5", "report/file/md5"},
      {"local/devid/A7/report/file/anything/md5", "report/file/md5"},
      {"local/devid/A7/cmd/file/nat/content/md5", "cmd/file/content/md5"},
      {"local/devid/A7/notify/network/modem/revision", "notify/network/modem/revision"},
      {"local/devid/A7/notify/boot/reply", "other"},
      {"notify/boot", "other"},
      {"a/b/notify/boot", "other"},
      {"", "other"},
      {"local/devid/A7/report/file/md5", "other"},
      {"local/devid/A7/NOTIFY/boot", "other"},
      {"local/devid/A7/cmd/file/nat/content/md5/x", "other"},
      {"a/b/c/d/e/f/g/h/i/j/k/l", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // The index is used without a range check, so even an empty topic must give a valid one.
    EXPECT_EQ(kTopicKinds[topicKindIndex(c.topic)], c.kind);
  }
}

}  // namespace
}  // namespace tarnvale::metrics
