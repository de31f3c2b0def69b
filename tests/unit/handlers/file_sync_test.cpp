/*
 * Checks the two lookups the file handlers rest on: from a file key to its document name and push
 * topic builder, and from a message's topic to the device prefix, role and device id.
 */
#include "handlers/file_sync.h"
#include "handlers/preamble.h"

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
  // Keys match whole and with their case, and a document name is not a key. A miss gives a null
  // pointer, which callers have to test before using the result.
  for (const std::string_view key : {"route", "FIB", "", "fib.json"}) EXPECT_EQ(fileSyncs(key), nullptr) << key;
}

TEST(DeviceTopic, TheHandlersTakeTheTopicPartsTheMessageArrivedWith) {
  struct Case {
    std::string_view topic;
    std::string_view device;
    std::string_view role;
    std::string_view devId;
  };
  // The role level is translated: devid gives device, aggid gives aggserv. An unknown level leaves
  // only the role empty, while a topic that is too short leaves every part empty.
  const Case cases[] = {
      {"local/devid/A7/cmd/file/fib/content/md5", "local/devid/A7", "device", "A7"},
      {"east/aggid/G2/report/file/nat/md5", "east/aggid/G2", "aggserv", "G2"},
      {"local/router/A7/notify/boot", "local/router/A7", "", "A7"},
      {"local/devid//cmd", "local/devid/", "device", ""},
      {"a/b", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const DeviceTopic parts = deviceTopicOf(mqtt::Message{std::string(c.topic), ""});
    EXPECT_EQ(parts.device, c.device);
    EXPECT_EQ(parts.from.role, c.role);
    EXPECT_EQ(parts.from.devId, c.devId);
  }
}

}  // namespace
}  // namespace tarnvale::handlers
