// tarnvalectl rollout: the command line, the --devices file, and the JSON
// shape of a rollout.
#include "ctl/rollout_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ctl/ctl_commands.h"
#include "ctl/rollout_format.h"
#include "ctl/schema_install.h"
#include "ctl/schema_sql.h"

namespace tarnvale::tools {
namespace {

using Action = RolloutOptions::Action;

TEST(RolloutCommandLine, StartTakesItsOptions) {
  // Goes through the full command line, so it also shows that options before "rollout" still reach
  // the common part of the command.
  auto cmd =
      parseCtlCommand({"--config", "/tmp/t.json", "rollout", "start", "fw7", "--doc", "firewall=/tmp/fw.json", "--area",
                       "east", "--batch-size", "200", "--max-failures", "5", "--restore-failed", "--wait"});
  ASSERT_FALSE(cmd.error) << cmd.error->text();
  EXPECT_EQ(cmd.value.verb, CtlCommand::Verb::Rollout);
  EXPECT_EQ(cmd.value.configPath, "/tmp/t.json");
  const auto& r = cmd.value.rollout;
  EXPECT_EQ(r.action, Action::Start);
  EXPECT_EQ(r.name, "fw7");
  EXPECT_EQ(r.doc.name, "firewall.json");
  EXPECT_EQ(r.doc.path, "/tmp/fw.json");
  EXPECT_TRUE(r.byArea);
  EXPECT_EQ(r.area, "east");
  EXPECT_EQ(r.batchSize, 200U);
  EXPECT_EQ(r.maxFailures, 5U);
  EXPECT_TRUE(r.restoreFailed);
  EXPECT_TRUE(r.wait);

  // parseRolloutArgs takes only what follows the word "rollout". Here a devices file picks the
  // targets in place of an area.
  auto fib = parseRolloutArgs({"start", "f", "--doc", "fib.json=x", "--devices", "ids.txt", "--batch-size", "2"});
  ASSERT_FALSE(fib.error);
  EXPECT_EQ(fib.value.doc.name, "fib.json");
  EXPECT_EQ(fib.value.devicesFile, "ids.txt");
  EXPECT_EQ(fib.value.maxFailures, 0U) << "no failure allowed unless asked";
  EXPECT_FALSE(fib.value.restoreFailed);
}

TEST(RolloutCommandLine, OtherSubcommands) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string name;
    bool json;
  };
  // list takes no rollout name, so its name stays empty, and --json is accepted by status and
  // list.
  const Case cases[] = {
      {{"status", "r1"}, Action::Status, "r1", false},
      {{"status", "r1", "--json"}, Action::Status, "r1", true},
      {{"list"}, Action::List, "", false},
      {{"list", "--json"}, Action::List, "", true},
      {{"pause", "r1"}, Action::Pause, "r1", false},
      {{"resume", "r1"}, Action::Resume, "r1", false},
      {{"abort", "r1"}, Action::Abort, "r1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = parseRolloutArgs(c.args);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.value.action, c.action);
    EXPECT_EQ(r.value.name, c.name);
    EXPECT_EQ(r.value.json, c.json);
  }
}

TEST(RolloutCommandLine, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // A complete, valid start command. with() appends to a copy of it, so those rows fail because of
  // the added options and not because something else is missing.
  const std::vector<std::string> ok{"start", "r", "--doc", "fib=x", "--devices", "f", "--batch-size", "2"};
  const auto with = [&](std::vector<std::string> extra) {
    auto args = ok;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // A start needs exactly one of --devices and --area: both the row with neither and the row with
  // both expect the same message. Numbers must be whole, so "2x" and "12.5" are refused, and a
  // batch size of 0 is too small. "kel" is a known document elsewhere but cannot be rolled out.
  const Case cases[] = {
      {{}, "needs a subcommand"},
      {{"begin", "r"}, "unknown subcommand"},
      {{"status"}, "needs a rollout name"},
      {{"list", "x"}, "unexpected argument"},
      {{"start", "r", "--devices", "f", "--batch-size", "2"}, "needs --doc"},
      {{"start", "r", "--doc", "kel=x", "--devices", "f", "--batch-size", "2"}, "fib.json, nat.json or firewall.json"},
      {{"start", "r", "--doc", "route=x", "--devices", "f", "--batch-size", "2"},
       "fib.json, nat.json or firewall.json"},
      {{"start", "r", "--doc", "fib", "--devices", "f", "--batch-size", "2"}, "NAME=PATH"},
      {{"start", "r", "--doc", "fib=x", "--batch-size", "2"}, "either --devices FILE or --area AREA"},
      {with({"--area", "east"}), "either --devices FILE or --area AREA"},
      {{"start", "r", "--doc", "fib=x", "--devices", "f"}, "needs --batch-size"},
      {{"start", "r", "--doc", "fib=x", "--devices", "f", "--batch-size", "0"}, "--batch-size takes an integer"},
      {{"start", "r", "--doc", "fib=x", "--devices", "f", "--batch-size", "2x"}, "--batch-size takes an integer"},
      {with({"--max-failures", "101"}), "--max-failures takes an integer from 0 to 100"},
      {with({"--max-failures", "-1"}), "--max-failures takes an integer"},
      {with({"--max-failures", "12.5"}), "--max-failures takes an integer"},
      {with({"--json"}), "--json belongs to"},
      {with({"--force"}), "unknown option --force"},
      {{"pause", "r", "--wait"}, "takes no start options"},
      {{"status", "r", "--batch-size", "2"}, "takes no start options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto r = parseRolloutArgs(c.args);
    ASSERT_TRUE(r.error);
    // Searches anywhere in the message, so the expected text is a fragment and need not be its
    // start.
    EXPECT_NE(r.error->text().find(c.says), std::string::npos) << r.error->text();
  }
}

// --wait says once that no service took the rollout up, and only when none
// did within the bound.
TEST(TakeUpWatch, SaysOnceWhenNoServiceTookTheRolloutUp) {
  using std::chrono::seconds;
  // The watch is handed each time as an argument, so the test steps through a minute without
  // sleeping. The start value itself does not matter, only the distance from it.
  const Clock::time_point start{seconds(1000)};
  struct Read {
    int at;  // seconds after the start
    bool held;
    bool overdue;
  };
  struct Case {
    std::string what;
    std::vector<Read> reads;
  };
  // The bound is 15 seconds: unheld at 14 stays quiet, at 15 it reports, and at 16 it stays quiet
  // again because it reports once. A rollout seen held at 1 second is not reported at 20 although
  // it has been let go, since a service did take it up.
  const Case cases[] = {
      {"never taken",
       {{0, false, false}, {14, false, false}, {15, false, true}, {16, false, false}, {60, false, false}}},
      {"taken at once", {{0, true, false}, {15, true, false}, {30, true, false}}},
      {"taken, then let go", {{1, true, false}, {20, false, false}}},
      {"taken late, after the word", {{16, false, true}, {17, true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The watch remembers what it has seen and said, so each case needs a new one and must feed
    // its reads in time order.
    TakeUpWatch watch(start);
    for (const auto& r : c.reads) {
      SCOPED_TRACE(r.at);
      EXPECT_EQ(watch.overdue(r.held, start + seconds(r.at)), r.overdue);
    }
  }
}

// The process id in the file name keeps test processes that run side by side from overwriting each
// other's file. Each write replaces the whole content.
class DeviceListFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_ = ::testing::TempDir() + "rollout_devices_" + std::to_string(::getpid());
};

TEST_F(DeviceListFile, OneIdPerLineInOrder) {
  // Traced by line: the comment, the blank line and "#R9" are skipped, "  R1 \r" is trimmed to R1,
  // and R3 counts though no newline ends it. The order is that of the file, not sorted.
  auto ids = readDeviceList(write("# east routers\nR2\n\n  R1 \r\n#R9\nR3"));
  ASSERT_FALSE(ids.error) << ids.error->text();
  EXPECT_EQ(ids.value, (std::vector<std::string>{"R2", "R1", "R3"}));
}

TEST_F(DeviceListFile, RefusesAnUnreadableFileAndADeviceListedTwice) {
  // The repeated R1 is an error and is not silently dropped, even though R2 stands between the
  // two.
  auto twice = readDeviceList(write("R1\nR2\nR1\n"));
  ASSERT_TRUE(twice.error);
  EXPECT_NE(twice.error->text().find("device R1 is listed twice"), std::string::npos);
  auto missing = readDeviceList(path_ + ".missing");
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->text().find("No such file or directory"), std::string::npos) << missing.error->text();
}

TEST(RolloutJson, ListsEveryBatchInOrder) {
  RolloutView view;
  view.first.name = "r1";
  view.first.docName = "fib.json";
  view.first.state = rollout::RolloutState::Stopped;
  // Three batches fit the five devices below at two per batch; the last one holds a single device.
  view.first.batches = 3;
  view.first.rules.batchSize = 2;
  using D = rollout::DeviceState;
  const std::vector<std::pair<std::string, D>> devices{
      {"A", D::Acknowledged}, {"B", D::Acknowledged}, {"C", D::Failed}, {"D", D::Acknowledged}, {"E", D::Pending}};
  for (std::uint32_t i = 0; i < devices.size(); ++i) {
    // The first number is the device's position, the second its batch: positions 0 and 1 give
    // batch 0, 2 and 3 give batch 1, and 4 gives batch 2.
    view.second.push_back({i, i / 2, devices[i].first, devices[i].second, {}});
  }
  const auto json = rolloutJson(view);
  EXPECT_EQ(json.at("name"), "r1");
  EXPECT_EQ(json.at("document"), "fib.json");
  EXPECT_EQ(json.at("state"), "stopped");
  ASSERT_EQ(json.at("batches").size(), 3U);
  // The failed C and the acknowledged D share a batch, and each keeps its own state. E is still
  // pending but is listed all the same, so the output covers batches the stopped rollout never
  // finished.
  EXPECT_EQ(json.at("batches")[1].dump(),
            R"({"devices":[{"id":"C","state":"failed"},{"id":"D","state":"acknowledged"}]})");
  EXPECT_EQ(json.at("batches")[2].dump(), R"({"devices":[{"id":"E","state":"pending"}]})");
  const std::string text = formatRolloutStatus(view);
  // The text form is checked only for its list of failed devices, which holds C alone.
  EXPECT_NE(text.find("failed: C\n"), std::string::npos) << text;
}

// Splits the rollout SQL into statements and checks that each is matched to its table, with
// rollouts ahead of rollout_devices.
TEST(SchemaStatements, TheRolloutTablesFollowTheDeviceTables) {
  auto statements = schemaStatements(kRolloutSchemaSql);
  ASSERT_FALSE(statements.error) << statements.error->text();
  ASSERT_EQ(statements.value.size(), 2U);
  EXPECT_EQ(statements.value[0].table, "rollouts");
  EXPECT_EQ(statements.value[1].table, "rollout_devices");
}

}  // namespace
}  // namespace tarnvale::tools
