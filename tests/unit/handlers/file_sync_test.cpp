#include "handlers/file_sync.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(FileSync, PushLockIsHeldUntilAnyThreadReleasesIt) {
  fileSync sync;
  ASSERT_TRUE(sync.tryLock());
  EXPECT_FALSE(sync.tryLock());
  std::thread([&sync] { sync.unlock(); }).join();
  EXPECT_TRUE(sync.tryLock());
  sync.unlock();
}

TEST(FileSync, AcknowledgementCountsOnlyForTheRunningPushToThatDevice) {
  fileSync sync;
  EXPECT_FALSE(sync.acknowledge("local/devid/A7")) << "no push is running";
  sync.beginPush("local/devid/A7");
  EXPECT_FALSE(sync.takeToken());
  EXPECT_FALSE(sync.acknowledge("local/devid/B3"));
  EXPECT_FALSE(sync.acknowledge("east/devid/A7"));
  EXPECT_FALSE(sync.acknowledge("local/aggid/A7"));
  EXPECT_FALSE(sync.takeToken());
  EXPECT_TRUE(sync.acknowledge("local/devid/A7"));
  EXPECT_TRUE(sync.acknowledge("local/devid/A7"));  // the queue keeps one token
  EXPECT_TRUE(sync.takeToken());
  EXPECT_FALSE(sync.takeToken());
}

TEST(FileSync, NewPushDiscardsATokenLeftBehind) {
  fileSync sync;
  sync.beginPush("local/devid/A7");
  ASSERT_TRUE(sync.acknowledge("local/devid/A7"));
  sync.beginPush("local/devid/A7");
  EXPECT_FALSE(sync.takeToken());
  ASSERT_TRUE(sync.acknowledge("local/devid/A7"));
  sync.endPush();
  EXPECT_FALSE(sync.takeToken());
  EXPECT_FALSE(sync.acknowledge("local/devid/A7"));
}

TEST(FileSync, DeviceOfTopicIsItsFirstThreeSegments) {
  EXPECT_EQ(deviceOfTopic("local/devid/A7/cmd/file/fib/content/md5"), "local/devid/A7");
  EXPECT_EQ(deviceOfTopic("local/devid//cmd"), "local/devid/");
  EXPECT_EQ(deviceOfTopic("a/b"), "");
}

}  // namespace
}  // namespace tarnvale::handlers
