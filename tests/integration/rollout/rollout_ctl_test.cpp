// tarnvalectl rollout against the database: what a bad start is told, with
// nothing recorded, and the list.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "rollout_fixture.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using RolloutCtl = RolloutTest;

TEST_F(RolloutCtl, BadInputIsRefusedAndNothingIsRecorded) {
  writeServiceConfig(stackConfig(4));
  addRolloutDevices({"C1", "C2"});
  ASSERT_EQ(startRollout("taken", {"C1"}, 1).status, 0);
  TempFile devices("C1\nC2\n");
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
