// What one simulated device's connection costs in descriptors, and that the
// library's wake-up pair is the one the session drains.
#include <dirent.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devsim/mqtt_session.h"
#include "support/test_env.h"

namespace tarnvale::devsim {
namespace {

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

class Quiet : public SessionListener {
  void onConnected(int) override {}
  void onSubscribed() override {}
  void onMessage(std::string_view, std::string_view) override {}
};

TEST(MqttSession, EachConnectionCostsItsSocketAndTheLibrarysPair) {
  constexpr int kSessions = 20;
  MqttSession::initLibrary();
  Quiet quiet;
  const BrokerAccount account{"127.0.0.1", 1883, testing::env("TARNVALE_TEST_DEVICE_USER"),
                              testing::env("TARNVALE_TEST_DEVICE_PASS")};
  const int before = openDescriptors();
  std::vector<std::unique_ptr<MqttSession>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<MqttSession>("fd-count-" + std::to_string(i), quiet));
    ASSERT_GE(sessions.back()->wakeFd(), 0);
  }
  for (auto& s : sessions) ASSERT_EQ(s->connect(account, 60), MOSQ_ERR_SUCCESS);
  EXPECT_EQ(openDescriptors() - before, kSessions * kDescriptorsPerSession);

  // Every queued packet writes a byte the library's own loop would read;
  // draining the found descriptor empties it.
  MqttSession& s = *sessions.front();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(s.publish("fd-count/x", "x", 0), MOSQ_ERR_SUCCESS);
  int waiting = 0;
  ASSERT_EQ(::ioctl(s.wakeFd(), FIONREAD, &waiting), 0);
  EXPECT_GT(waiting, 0);
  s.drainWake();
  ASSERT_EQ(::ioctl(s.wakeFd(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);

  sessions.clear();
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tarnvale::devsim
