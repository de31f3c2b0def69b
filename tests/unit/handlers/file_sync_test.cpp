#include "handlers/file_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// A push task that runs until the test lets it go, and tells what it saw.
class HeldPush {
 public:
  FilePushes::Task task() {
    return [this](fileSync& sync, const std::stop_token& stop) {
      std::unique_lock lock(mu_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(lock, stop, [this] { return released_; });
      acknowledged_ = sync.takeToken();
      stopped_ = stop.stop_requested();
      done_ = true;
      changed_.notify_all();
    };
  }
  void awaitStart() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return started_; });
  }
  // Lets the task end; true when it had been acknowledged.
  bool release() {
    std::unique_lock lock(mu_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    return acknowledged_;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool started_ = false, released_ = false, done_ = false, acknowledged_ = false, stopped_ = false;
};

bool awaitRunning(const FilePushes& pushes, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pushes.running() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(FilePushes, OnePushPerDeviceAndKind) {
  FilePushes pushes;
  HeldPush a7fib, b3fib, a7nat, again;
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib", a7fib.task()));
  HeldPush refused;
  EXPECT_FALSE(pushes.start("local/devid/A7", "fib", refused.task())) << "the same device and kind";
  EXPECT_TRUE(pushes.start("local/devid/B3", "fib", b3fib.task())) << "another device";
  EXPECT_TRUE(pushes.start("local/devid/A7", "nat", a7nat.task())) << "another kind";
  EXPECT_EQ(pushes.running(), 3u);
  a7fib.release();
  ASSERT_TRUE(awaitRunning(pushes, 2));
  EXPECT_TRUE(pushes.start("local/devid/A7", "fib", again.task())) << "the first push has ended";
  for (auto* p : {&b3fib, &a7nat, &again}) p->release();
  EXPECT_TRUE(awaitRunning(pushes, 0));
}

TEST(FilePushes, AnAcknowledgementCountsForThatDeviceAndKindOnly) {
  FilePushes pushes;
  EXPECT_FALSE(pushes.acknowledge("local/devid/A7", "fib")) << "no push is running";
  HeldPush first;
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib", first.task()));
  first.awaitStart();
  EXPECT_FALSE(pushes.acknowledge("local/devid/B3", "fib"));
  EXPECT_FALSE(pushes.acknowledge("east/devid/A7", "fib"));
  EXPECT_FALSE(pushes.acknowledge("local/aggid/A7", "fib"));
  EXPECT_FALSE(pushes.acknowledge("local/devid/A7", "nat"));
  EXPECT_FALSE(first.release());
  ASSERT_TRUE(awaitRunning(pushes, 0));

  HeldPush second;
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib", second.task()));
  EXPECT_TRUE(pushes.acknowledge("local/devid/A7", "fib"));
  EXPECT_TRUE(pushes.acknowledge("local/devid/A7", "fib"));  // the queue keeps one token
  EXPECT_TRUE(second.release());
  ASSERT_TRUE(awaitRunning(pushes, 0));
  EXPECT_FALSE(pushes.acknowledge("local/devid/A7", "fib")) << "the push has ended";

  HeldPush third;
  ASSERT_TRUE(pushes.start("local/devid/A7", "fib", third.task()));
  EXPECT_FALSE(third.release()) << "a new push starts without a token left behind";
}

TEST(FilePushes, PushesStillRunningAreStoppedAndJoined) {
  HeldPush held;
  {
    FilePushes pushes;
    ASSERT_TRUE(pushes.start("local/devid/A7", "fib", held.task()));
    held.awaitStart();
  }
  EXPECT_TRUE(held.stopped());
}

TEST(FileSync, DeviceOfTopicIsItsFirstThreeSegments) {
  EXPECT_EQ(deviceOfTopic("local/devid/A7/cmd/file/fib/content/md5"), "local/devid/A7");
  EXPECT_EQ(deviceOfTopic("local/devid//cmd"), "local/devid/");
  EXPECT_EQ(deviceOfTopic("a/b"), "");
}

}  // namespace
}  // namespace tarnvale::handlers
