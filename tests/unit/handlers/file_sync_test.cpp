#include "handlers/file_sync.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnvale::handlers {
namespace {

TEST(FileSyncs, TableHoldsTheThreeFileKinds) {
  struct Case {
    std::string_view key;
    std::string_view documentName;
    std::string_view pushTopic;
  };
  const Case cases[] = {
      {"fib", "fib.json", "east/aggid/G2/cmd/file/fib/content"},
      {"nat", "nat.json", "east/aggid/G2/cmd/file/nat/content"},
      {"firewall", "firewall.json", "east/aggid/G2/cmd/file/firewall/content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const FileKind* kind = fileSyncs(c.key);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->documentName, c.documentName);
    EXPECT_EQ(protocol::CustomTopic("G2", "aggserv", "east", kind->builder), c.pushTopic);
  }
  for (const std::string_view key : {"route", "FIB", "", "fib.json"}) EXPECT_EQ(fileSyncs(key), nullptr) << key;
}

TEST(FileSync, DeviceOfTopicIsItsFirstThreeSegments) {
  EXPECT_EQ(deviceOfTopic("local/devid/A7/cmd/file/fib/content/md5"), "local/devid/A7");
  EXPECT_EQ(deviceOfTopic("local/devid//cmd"), "local/devid/");
  EXPECT_EQ(deviceOfTopic("a/b"), "");
}

}  // namespace
}  // namespace tarnvale::handlers
