// The service's stop on fake time, against the real servers. With the
// database frozen, one handler waits on a pooled connection (the cut-off at
// the drain limit ends it) and another on a connection still being opened
// (nothing cuts that off): its worker is left behind. What finished still
// goes out before the stop returns: the reply of the handler that was cut
// off, and an alert mail that a frozen mail relay held up past the limit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "config/config.h"
#include "mqtt/lanes.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/mail_spool.h"
#include "support/mariadb_admin.h"
#include "support/stack_guard.h"
#include "support/test_device.h"
#include "support/test_env.h"
#include "support/warm_up.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLanes = 3;

std::string bootTopic(const std::string& devId) { return fmt::format("local/devid/{}/notify/boot", devId); }

// One device id for each lane, in lane order.
std::vector<std::string> oneDevicePerLane() {
  std::vector<std::string> ids(kLanes);
  for (int i = 0; std::find(ids.begin(), ids.end(), "") != ids.end(); ++i) {
    const std::string id = fmt::format("L{}", i);
    auto& slot = ids[mqtt::Lanes::laneOf(mqtt::Message{bootTopic(id), ""}, kLanes)];
    if (slot.empty()) slot = id;
  }
  return ids;
}

config::Config stackSettings() {
  std::string json = stackConfig(4);
  json.insert(1, fmt::format(R"("workers":{},)", kLanes));
  config::Config cfg;
  const auto err = config::Decode(json, cfg);
  EXPECT_FALSE(err) << err->text();
  config::ApplyDefaults(cfg);
  return cfg;
}

// Moves `clock` on in steps of 100 ms, one a millisecond: its waiters look
// every millisecond, so each sees the times between.
void moveOn(FakeClock& clock, std::chrono::milliseconds by) {
  for (auto moved = 0ms; moved < by; moved += 100ms) {
    clock.advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(ServiceStop, WhatFinishedStillGoesOutWhenAWorkerIsLeftInItsHandler) {
  MariadbAdmin db;
  db.exec("DELETE FROM devices");
  db.exec("DELETE FROM boot_msgs");
  const auto ids = oneDevicePerLane();  // two that boot, one whose modem gets an alert
  for (int i = 0; i < 2; ++i) {
    db.exec(fmt::format("INSERT INTO devices (dev_id, apply_from) VALUES ('{}', 'cloud')", ids[i]));
  }
  LogCapture log(4);
  MailSpool mail(env("TARNVALE_TEST_MAIL_DIR"));
  mail.mark();
  FakeClock clock;
  const config::Config cfg = stackSettings();
  auto built = app::Service::build(cfg, clock);
  ASSERT_FALSE(built.error) << built.error->text();
  auto service = std::move(built.value);
  service->start();
  moveOn(clock, 3s);  // the first connection attempt is due
  ASSERT_TRUE(log.waitFor(" Connected\n", 30s)) << log.text();
  TestDevice device("service-stop-device", {"+/+/+/notify/boot/reply"});
  // The warm-up leaves the one pooled connection idle.
  ASSERT_TRUE(warmUp(device, db, 150)) << log.text();

  FrozenDatabase database;
  FrozenServer relay("smtp");
  for (int i = 0; i < 2; ++i) {
    device.publish(bootTopic(ids[i]), fmt::format(R"({{"uuid":"6ba7b810-9dad-11d1-80b4-00000000000{}",)"
                                                  R"("timestamp":1,"role":"device","cmd":"dev_boot"}})",
                                                  i));
  }
  device.publish(fmt::format("local/devid/{}/notify/network/modem/revision", ids[2]),
                 R"({"cmd":"network_modem_revision","data":{"revisions":["X1"]}})");
  // One boot takes the idle connection and waits for its answer; the other
  // opens a connection and waits for the server's greeting (up to 10 s of
  // real time); the alert's mail waits for the relay.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(log.waitFor(".pnBootHandle() " + bootTopic(ids[i]), 30s)) << log.text();
  ASSERT_TRUE(log.waitFor(".pnNetworkModemRevisionHandle() local/devid/" + ids[2], 30s)) << log.text();

  auto stopping = std::async(std::launch::async, [&] { return service->stop(); });
  ASSERT_TRUE(log.waitFor("<-ctx.Done(),mqtt exit", 30s)) << log.text();  // the stop's limits are set
  // The drain limit cuts the call on the pooled connection off: that boot
  // is answered (code 4).
  moveOn(clock, 10s);
  ASSERT_EQ(device.waitFor([](const ReceivedMessage&) { return true; }, 1, 30s).size(), 1U) << log.text();
  // One second more, and the worker still opening a connection is left
  // behind.
  moveOn(clock, 1500ms);
  // The database comes back: the leases go, and the worker left behind
  // finishes too (its connection is refused, its boot answered).
  database.thaw();
  ASSERT_EQ(device.waitFor([](const ReceivedMessage&) { return true; }, 2, 30s).size(), 2U) << log.text();
  // The service's clock stays short of the flush limit: only the mail can
  // end the stop now, once the relay answers.
  relay.thaw();
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready) << log.text();
  const app::StopReport report = stopping.get();
  EXPECT_EQ(report.workersAbandoned, 1U);
  EXPECT_EQ(report.messagesNotHandled, 0U);
  EXPECT_EQ(report.publicationsUnconfirmed, 0U);
  EXPECT_EQ(report.mailsNotSent, 0U);
  const auto mails = mail.newMails();
  ASSERT_EQ(mails.size(), 1U) << "the mail went out before the stop returned";
  EXPECT_NE(mails[0].raw.find("X1"), std::string::npos);
  for (const auto& reply : device.received()) {
    EXPECT_NE(reply.payload.find(R"("code":4)"), std::string::npos) << reply.payload;
  }
  service.reset();
}

}  // namespace
}  // namespace tarnvale::testing
