// tarnvalectl rollout against the database: what a bad start is told, with
// nothing recorded, the list, an abort that puts failed devices back, and
// --wait saying that no service took the rollout up.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rollout_fixture.h"
#include "store/digest.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using RolloutCtl = RolloutTest;

TEST_F(RolloutCtl, BadInputIsRefusedAndNothingIsRecorded) {
  writeServiceConfig(stackConfig(4));
  addRolloutDevices({"C1", "C2", "C3", "C4"});
  // A push topic is built from "device" or "aggserv", byte for byte.
  db_->exec("UPDATE devices SET s_role = 'server' WHERE dev_id = 'C3'");
  db_->exec("UPDATE devices SET s_role = 'Device' WHERE dev_id = 'C4'");
  ASSERT_EQ(startRollout("taken", {"C1"}, 1).status, 0);
  TempFile devices("C1\nC2\n");
  TempFile roleless("C2\nC3\nC4\n");
  TempFile unknown("C1\n# a comment\nC9\n");
  TempFile empty("# nobody\n\n");
  TempFile notJson("{\"routes\": [");
  const std::string fib = "fib=" + newFib_->path();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases{
      {"a name that exists", {"taken", "--doc", fib, "--devices", devices.path()}, 1, "rollout taken exists already"},
      {"an unknown device", {"r", "--doc", fib, "--devices", unknown.path()}, 1, "unknown device C9"},
      {"devices without a push role",
       {"r", "--doc", fib, "--devices", roleless.path()},
       1,
       R"(s_role is neither device nor aggserv: C3 (s_role "server"), C4 (s_role "Device"))"},
      {"a device in a running rollout of the same document",
       {"r", "--doc", fib, "--devices", devices.path()},
       1,
       "already in a running or paused rollout of fib.json: C1 (rollout taken)"},
      {"an empty file", {"r", "--doc", fib, "--devices", empty.path()}, 1, "no device ids"},
      {"an empty area", {"r", "--doc", fib, "--area", "nowhere"}, 1, "no registered device has area nowhere"},
      {"a devices file that cannot be read",
       {"r", "--doc", fib, "--devices", "/nonexistent/ids"},
       1,
       "No such file or directory"},
      {"a document that cannot be read",
       {"r", "--doc", "fib=/nonexistent/fib.json", "--devices", devices.path()},
       1,
       "No such file or directory"},
      {"a document that is not JSON",
       {"r", "--doc", "fib=" + notJson.path(), "--devices", devices.path()},
       1,
       "not a JSON document"},
      {"another document",
       {"r", "--doc", "kel=" + newFib_->path(), "--devices", devices.path()},
       2,
       "fib.json, nat.json or firewall.json"},
      {"no selection", {"r", "--doc", fib}, 2, "either --devices FILE or --area AREA"},
      {"a bad threshold",
       {"r", "--doc", fib, "--area", "local", "--max-failures", "150"},
       2,
       "--max-failures takes an integer from 0 to 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"rollout", "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--batch-size", "1"});
    const auto run = ctl(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(rolloutCount(), 1);
  }
  const auto missing = ctl({"rollout", "status", "nothing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("unknown rollout nothing"), std::string::npos) << missing.err;

  // Paused, the rollout still holds its devices; another document, or a
  // rollout that ended, does not.
  ASSERT_EQ(ctl({"rollout", "pause", "taken"}).status, 0);
  const auto paused = ctl({"rollout", "start", "r", "--doc", fib, "--devices", devices.path(), "--batch-size", "1"});
  EXPECT_EQ(paused.status, 1);
  EXPECT_NE(paused.err.find("C1 (rollout taken)"), std::string::npos) << paused.err;
  TempFile nat("{\"rules\":[]}");
  const auto other =
      ctl({"rollout", "start", "nat", "--doc", "nat=" + nat.path(), "--devices", devices.path(), "--batch-size", "1"});
  EXPECT_EQ(other.status, 0) << other.err;
  ASSERT_EQ(ctl({"rollout", "abort", "taken"}).status, 0);
  const auto after = ctl({"rollout", "start", "r", "--doc", fib, "--devices", devices.path(), "--batch-size", "1"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(rolloutCount(), 3);
}

// An abort of a rollout with --restore-failed puts back, as a stop does, the
// devices of the batch under way whose push had failed; those that
// acknowledged, are still pushing, or belong to another batch keep what they
// have. Without --restore-failed an abort puts nothing back.
TEST_F(RolloutCtl, AbortRestoresTheFailedDevicesOfTheBatchUnderWay) {
  addRolloutDevices({"F1", "F2", "F3", "F4", "F5", "F6"});
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "--restore-failed" : "without --restore-failed");
    const std::string name = restore ? "with" : "without";
    db_->exec("UPDATE devices SET fib = " + db_->quote(kOldFib));
    matchStoredDigests(*db_);
    const std::string oldDigest = column("F1", "fib_md5");
    ASSERT_EQ(startRollout(name, {"F1", "F2", "F3", "F4", "F5", "F6"}, 4,
                           restore ? std::vector<std::string>{"--restore-failed"} : std::vector<std::string>{})
                  .status,
              0);
    // What the service would have left with the first batch under way: the
    // new file written for F1 to F4, F1 acknowledged, F2 and F3 failed, F4
    // still pushing; F5 and F6 wait in the second batch.
    db_->exec("UPDATE devices SET fib = " + db_->quote(kNewFib) + " WHERE dev_id IN ('F1', 'F2', 'F3', 'F4')");
    matchStoredDigests(*db_);
    const std::string rollout = "(SELECT id FROM rollouts WHERE name = " + db_->quote(name) + ")";
    db_->exec(
        fmt::format("UPDATE rollout_devices SET previous_saved = 1, previous_document = {}, previous_digest = "
                    "'{}' WHERE rollout_id = {} AND position < 4",
                    db_->quote(kOldFib), oldDigest, rollout));
    for (const auto& [position, state] :
         std::vector<std::pair<int, std::string>>{{0, "acknowledged"}, {1, "failed"}, {2, "failed"}, {3, "pushing"}}) {
      db_->exec(fmt::format("UPDATE rollout_devices SET state = '{}' WHERE rollout_id = {} AND position = {}", state,
                            rollout, position));
    }

    const auto aborted = ctl({"rollout", "abort", name});
    ASSERT_EQ(aborted.status, 0) << aborted.err;
    EXPECT_EQ(aborted.out, fmt::format("rollout {} aborted\n{}", name,
                                       restore ? "restored fib.json of F2\nrestored fib.json of F3\n" : ""));
    EXPECT_EQ(rolloutState(name), "aborted");
    for (const auto& id : {"F2", "F3"}) {
      EXPECT_EQ(column(id, "fib"), restore ? kOldFib : kNewFib) << id;
      EXPECT_EQ(column(id, "fib_md5"), restore ? oldDigest : store::md5Hex(kNewFib)) << id;
    }
    for (const auto& id : {"F1", "F4"}) EXPECT_EQ(column(id, "fib"), kNewFib) << id;
    for (const auto& id : {"F5", "F6"}) EXPECT_EQ(column(id, "fib"), kOldFib) << id;
    // Aborted once: a second abort is refused and changes nothing.
    const auto again = ctl({"rollout", "abort", name});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, fmt::format("tarnvalectl: rollout {} is aborted\n", name));
  }
}

// --wait with no service to take the rollout up says so once and goes on
// waiting: a service started later drives the rollout to its end.
TEST_F(RolloutCtl, WaitSaysOnceThatNoServiceTookTheRolloutUp) {
  addRolloutDevices({"W1"});
  TempFile file("W1\n");
  Process wait({env("TARNVALE_CTL"), "--config", configPath_, "rollout", "start", "w1", "--doc",
                "fib=" + newFib_->path(), "--devices", file.path(), "--batch-size", "1", "--wait"});
  ASSERT_TRUE(wait.waitForStderr("no tarnvale service has taken rollout w1 up within 15 s", 40s)) << wait.stderrText();
  ASSERT_TRUE(wait.running()) << "still waiting";
  ASSERT_NO_FATAL_FAILURE(startService());
  Acknowledger acks(*device_);
  ASSERT_TRUE(driveUntilState(acks, "w1", "done")) << service_->stderrText();
  EXPECT_EQ(wait.waitExit(30s), 0) << wait.stdoutText() << wait.stderrText();
  EXPECT_EQ(countOccurrences(wait.stderrText(),
                             "tarnvalectl: no tarnvale service has taken rollout w1 up within 15 s (none running, or "
                             "none with its grants on the rollout tables); still waiting\n"),
            1)
      << wait.stderrText();
  EXPECT_NE(wait.stdoutText().find("rollout w1 done"), std::string::npos) << wait.stdoutText();
}

TEST_F(RolloutCtl, AreaTakesItsDevicesInIdOrderAndListShowsEveryRollout) {
  writeServiceConfig(stackConfig(4));
  addRolloutDevices({"A3", "A1", "A2"});
  db_->exec("UPDATE devices SET area = 'east' WHERE dev_id = 'A2'");
  const auto started = ctl({"rollout", "start", "local-fib", "--doc", "fib.json=" + newFib_->path(), "--area", "local",
                            "--batch-size", "1"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "rollout local-fib started: fib.json to 2 devices in 2 batches of 1\n");
  ASSERT_EQ(startRollout("second", {"A2"}, 5).status, 0);
  const auto list = ctl({"rollout", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto shown = nlohmann::json::parse(list.out);
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0].at("batches").dump(),
            R"([{"devices":[{"id":"A1","state":"pending"}]},{"devices":[{"id":"A3","state":"pending"}]}])");
  EXPECT_EQ(shown[1].at("name"), "second");
  const auto text = ctl({"rollout", "list"});
  EXPECT_NE(text.out.find("local-fib fib.json running"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace tarnvale::testing
