// Rollouts driven by the service: batches in order, the failure threshold
// that stops them with the failed devices restored, a rollout recorded
// while no service ran, a restart in the middle of a batch, and pause,
// resume and abort.
#include <fmt/format.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "rollout_fixture.h"
#include "store/digest.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using Rollout = RolloutTest;
using nlohmann::json;

std::vector<std::string> ids(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

TEST_F(Rollout, FailedBatchStopsItAndTheFailedDevicesGetTheirOldFileBack) {
  const auto devices = ids("R", 8);
  addRolloutDevices(devices);
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string oldDigest = column("R1", "fib_md5");
  Acknowledger acks(*device_);
  acks.silent = {"R5", "R6", "R7", "R8"};

  // --wait shows the progress and ends with 3: the rollout stopped.
  std::string list;
  for (const auto& id : devices) list += id + "\n";
  TempFile file(list);
  Process wait({env("TARNVALE_CTL"), "--config", configPath_, "rollout", "start", "r8", "--doc",
                "fib.json=" + newFib_->path(), "--devices", file.path(), "--batch-size", "2", "--max-failures", "50",
                "--restore-failed", "--wait"});
  ASSERT_TRUE(driveUntilState(acks, "r8", "stopped")) << service_->stderrText();
  EXPECT_EQ(wait.waitExit(30s), 3) << wait.stdoutText() << wait.stderrText();
  EXPECT_NE(wait.stdoutText().find("rollout r8 stopped"), std::string::npos) << wait.stdoutText();
  EXPECT_EQ(wait.stderrText().find("has taken rollout"), std::string::npos) << "a service took it up at once";

  EXPECT_EQ(deviceStates("r8"), (std::vector<std::string>{"acknowledged", "acknowledged", "acknowledged",
                                                          "acknowledged", "failed", "failed", "pending", "pending"}));
  const std::string newDigest = store::md5Hex(kNewFib);
  for (const auto& id : {"R1", "R2", "R3", "R4"}) {
    EXPECT_EQ(column(id, "fib"), kNewFib) << id;
    EXPECT_EQ(column(id, "fib_md5"), newDigest) << id;
  }
  for (const auto& id : {"R5", "R6", "R7", "R8"}) {
    EXPECT_EQ(column(id, "fib"), kOldFib) << id;
    EXPECT_EQ(column(id, "fib_md5"), oldDigest) << id;
  }
  // The failed devices got the usual three sends and alert mails; the
  // fourth batch was never pushed.
  EXPECT_EQ(acks.pushes["R5"], 3);
  EXPECT_EQ(acks.pushes["R6"], 3);
  EXPECT_EQ(acks.pushes.count("R7"), 0U);
  EXPECT_EQ(acks.pushes.count("R8"), 0U);
  ASSERT_TRUE(driveUntil(
      acks, [&] { return mail_->newMails().size() >= 2; }, 30s));
  const auto mails = mail_->newMails();
  EXPECT_NE(mails[0].raw.find("\r\nSubject: 同步错误：local下的R"), std::string::npos) << mails[0].raw;
  EXPECT_EQ(service_->stderrText().find("config timeout"), std::string::npos);

  // The JSON status lists every batch from the start, in order.
  const auto status = ctl({"rollout", "status", "r8", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const auto shown = json::parse(status.out);
  EXPECT_EQ(shown.at("name"), "r8");
  EXPECT_EQ(shown.at("document"), "fib.json");
  EXPECT_EQ(shown.at("state"), "stopped");
  ASSERT_EQ(shown.at("batches").size(), 4U);
  EXPECT_EQ(shown.at("batches")[2].dump(),
            R"({"devices":[{"id":"R5","note":"saved fib.json restored","state":"failed"},)"
            R"({"id":"R6","note":"saved fib.json restored","state":"failed"}]})");
  EXPECT_EQ(shown.at("batches")[3].dump(),
            R"({"devices":[{"id":"R7","state":"pending"},{"id":"R8","state":"pending"}]})");
  const auto text = ctl({"rollout", "status", "r8"});
  EXPECT_NE(text.out.find("failed: R5 R6\nR5: saved fib.json restored\nR6: saved fib.json restored\n"),
            std::string::npos)
      << text.out;
}

TEST_F(Rollout, RecordedWhileStoppedIsTakenUpAndARestartMidBatchFinishesIt) {
  const auto devices = ids("T", 6);
  addRolloutDevices(devices);
  const auto started = startRollout("t6", devices, 2);
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(rolloutState("t6"), "running");

  // The device listens before the service starts: the service pushes as
  // soon as it is connected.
  device_ = connectDevice("rollout-device");
  Acknowledger acks(*device_);
  acks.silent = {"T3", "T4"};
  writeServiceConfig(stackConfig(4));
  service_ = std::make_unique<Process>(std::vector<std::string>{serviceBinary()});
  // The second batch is under way, unanswered, when the service stops.
  ASSERT_TRUE(driveUntil(
      acks, [&] { return acks.pushes["T3"] > 0 && acks.pushes["T4"] > 0; }, 30s))
      << service_->stderrText();
  service_->signal(SIGTERM);
  ASSERT_EQ(service_->waitExit(30s), 0);
  EXPECT_EQ(deviceStates("t6"),
            (std::vector<std::string>{"acknowledged", "acknowledged", "pushing", "pushing", "pending", "pending"}));

  acks.silent.clear();
  service_ = std::make_unique<Process>(std::vector<std::string>{serviceBinary()});
  ASSERT_TRUE(driveUntilState(acks, "t6", "done")) << service_->stderrText();
  EXPECT_EQ(deviceStates("t6"), std::vector<std::string>(6, "acknowledged"));
  for (const auto& id : devices) EXPECT_EQ(column(id, "fib"), kNewFib) << id;
  EXPECT_GE(acks.pushes["T3"], 2) << "pushed again after the restart";
  EXPECT_TRUE(mail_->newMails().empty());
}

TEST_F(Rollout, PauseFinishesTheBatchResumeGoesOnAbortStartsNoPush) {
  const auto devices = ids("P", 6);
  addRolloutDevices(devices);
  ASSERT_NO_FATAL_FAILURE(startService());
  Acknowledger acks(*device_);
  acks.silent = {"P1", "P2"};
  ASSERT_EQ(startRollout("p6", devices, 2).status, 0);
  ASSERT_TRUE(driveUntil(
      acks, [&] { return acks.pushes["P1"] > 0 && acks.pushes["P2"] > 0; }, 30s));

  // Paused with its first batch under way: that batch finishes, no other starts.
  const auto paused = ctl({"rollout", "pause", "p6"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out, "rollout p6 paused\n");
  acks.silent.clear();
  ASSERT_TRUE(driveUntil(
      acks,
      [&] {
        return deviceStates("p6") ==
               std::vector<std::string>{"acknowledged", "acknowledged", "pending", "pending", "pending", "pending"};
      },
      30s));
  EXPECT_TRUE(device_->waitForTopic(fibPushTopic("P3"), 1, 1500ms).empty());
  EXPECT_EQ(rolloutState("p6"), "paused");
  EXPECT_EQ(ctl({"rollout", "pause", "p6"}).status, 1) << "pausing a paused rollout";

  ASSERT_EQ(ctl({"rollout", "resume", "p6"}).status, 0);
  acks.silent = {"P3", "P4"};
  ASSERT_TRUE(driveUntil(
      acks, [&] { return acks.pushes["P3"] > 0 && acks.pushes["P4"] > 0; }, 30s));

  // Aborted with the second batch under way: those pushes end as usual,
  // and no push of the third batch starts.
  ASSERT_EQ(ctl({"rollout", "abort", "p6"}).status, 0);
  acks.silent.clear();
  ASSERT_TRUE(driveUntil(
      acks,
      [&] {
        return deviceStates("p6") == std::vector<std::string>{"acknowledged", "acknowledged", "acknowledged",
                                                              "acknowledged", "pending",      "pending"};
      },
      30s));
  EXPECT_TRUE(device_->waitForTopic(fibPushTopic("P5"), 1, 1500ms).empty());
  EXPECT_EQ(rolloutState("p6"), "aborted");
  const auto resumed = ctl({"rollout", "resume", "p6"});
  EXPECT_EQ(resumed.status, 1);
  EXPECT_NE(resumed.err.find("rollout p6 is aborted"), std::string::npos) << resumed.err;
  EXPECT_EQ(column("P5", "fib"), kOldFib);
}

}  // namespace
}  // namespace tarnvale::testing
