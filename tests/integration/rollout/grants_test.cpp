// The database grants operators are told to give (docs/operations.md,
// section 2): with them the service and tarnvalectl do everything, history
// and rollouts included; with those of the two device tables alone the
// service admits boots, drives no rollout and says which GRANT it lacks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "rollout_fixture.h"
#include "support/test_env.h"
#include "support/warm_up.h"

namespace tarnvale::testing {
namespace {

constexpr const char* kService = "'tv-svc'@'127.0.0.1'";
constexpr const char* kAdmin = "'tv-admin'@'127.0.0.1'";
constexpr const char* kPassword = "tv-grants-test-5Hw1";

// The service's account: the two device tables, then the rollout driver's
// and the history's tables.
const std::vector<std::string> kDeviceGrants{
    "GRANT SELECT, INSERT, UPDATE ON test.devices TO {}",
    "GRANT SELECT, INSERT, UPDATE ON test.boot_msgs TO {}",
};
const std::vector<std::string> kFeatureGrants{
    "GRANT SELECT, UPDATE ON test.rollouts TO {}",
    "GRANT SELECT, UPDATE ON test.rollout_devices TO {}",
    "GRANT SELECT, INSERT, DELETE ON test.config_history TO {}",
};
// The administration account, for every tarnvalectl command.
const std::vector<std::string> kAdminGrants{
    "GRANT SELECT, INSERT, UPDATE, DELETE ON test.devices TO {}",
    "GRANT SELECT, INSERT, UPDATE, DELETE ON test.boot_msgs TO {}",
    "GRANT CREATE ON test.* TO {}",
    "GRANT SELECT, INSERT ON test.config_history TO {}",
    "GRANT SELECT, INSERT, UPDATE ON test.rollouts TO {}",
    "GRANT SELECT, INSERT, UPDATE ON test.rollout_devices TO {}",
};
constexpr const char* kHistoryOn = R"("history":{"keepDays":30})";

class Grants : public RolloutTest {
 protected:
  void SetUp() override {
    RolloutTest::SetUp();
    dropAccounts();
    for (const char* account : {kService, kAdmin}) {
      db_->exec(fmt::format("CREATE USER {} IDENTIFIED BY '{}'", account, kPassword));
    }
    db_->exec("DELETE FROM config_history WHERE dev_id LIKE 'GR%'");
  }
  void TearDown() override {
    RolloutTest::TearDown();
    writeServiceConfig(stackConfig(4));
    dropAccounts();
    db_->exec("DELETE FROM config_history WHERE dev_id LIKE 'GR%'");
  }

  void dropAccounts() {
    for (const char* account : {kService, kAdmin}) db_->exec(fmt::format("DROP USER IF EXISTS {}", account));
  }
  void grant(const std::vector<std::string>& statements, const char* account) {
    for (const auto& s : statements) db_->exec(fmt::format(fmt::runtime(s), account));
  }

  // The stack's configuration with `user`'s database account, and `extra`
  // top-level keys.
  static std::string configAs(const std::string& user, const std::string& extra = "") {
    std::string cfg = stackConfig(4);
    const std::string stackDb = fmt::format(R"("db":{{"username":"{}","password":"{}"}})", env("TARNVALE_TEST_DB_USER"),
                                            env("TARNVALE_TEST_DB_PASS"));
    cfg.replace(cfg.find(stackDb), stackDb.size(),
                fmt::format(R"("db":{{"username":"{}","password":"{}"}})", user, kPassword));
    if (!extra.empty()) cfg.insert(cfg.size() - 1, "," + extra);
    return cfg;
  }

  // Starts the service as tv-svc and waits until it answers a boot.
  void startServiceAs(const std::string& extra = "") {
    writeServiceConfig(configAs("tv-svc", extra));
    service_ = std::make_unique<Process>(std::vector<std::string>{serviceBinary()});
    ASSERT_TRUE(service_->waitForStderr("Connected\n", 30s)) << service_->stderrText();
    if (!device_) device_ = connectDevice("grants-device");
    ASSERT_TRUE(warmUp(*device_, *db_, 150)) << service_->stderrText();
  }

  // Boots `devId` and checks the reply's code and the boot row it left.
  void expectBootRecorded(const std::string& devId, int code) {
    ASSERT_EQ(bootCode(devId), code) << service_->stderrText();
    std::string uuid = uuidOf(bootSerial_);
    std::erase(uuid, '-');
    EXPECT_EQ(db_->scalar(fmt::format("SELECT uuid FROM boot_msgs WHERE dev_id = '{}'", devId)), uuid);
  }
};

TEST_F(Grants, TheTwoDeviceTablesAloneAdmitBootsAndNameTheRolloutGrants) {
  grant(kDeviceGrants, kService);
  ASSERT_NO_FATAL_FAILURE(startServiceAs());
  addDevices({"GR1"});
  expectBootRecorded("GR1", 1);

  // The grants cannot tell a table that is missing from one not granted.
  const auto warnings = linesStartingWith(service_->stderrText(), "warning ");
  ASSERT_EQ(warnings.size(), 1U) << service_->stderrText();
  EXPECT_NE(
      warnings[0].find(
          "() rollouts: no rollout is driven: the database account has no grant on tables rollouts, rollout_devices "
          "(or they do not exist: tarnvalectl schema install creates them); add: "
          "GRANT SELECT, UPDATE ON test.rollouts TO 'tv-svc'@'127.0.0.1'; "
          "GRANT SELECT, UPDATE ON test.rollout_devices TO 'tv-svc'@'127.0.0.1'"),
      std::string::npos)
      << warnings[0];
  EXPECT_EQ(countOccurrences(service_->stderrText(), "denied"), 0) << service_->stderrText();
}

// History on in the file needs its table, granted or missing alike.
TEST_F(Grants, HistoryOnWithoutItsGrantEndsStartUpNamingIt) {
  grant(kDeviceGrants, kService);
  writeServiceConfig(configAs("tv-svc", kHistoryOn));
  Process p({serviceBinary()});
  ASSERT_EQ(p.waitExit(30s), 1) << p.stderrText();
  EXPECT_EQ(countOccurrences(p.stderrText(),
                             "() init failed:database schema: the database account has no grant on table "
                             "config_history (or it does not exist: tarnvalectl schema install creates it); add: "
                             "GRANT SELECT, INSERT, DELETE ON test.config_history TO 'tv-svc'@'127.0.0.1'\n"),
            1)
      << p.stderrText();
}

TEST_F(Grants, TheDocumentedGrantsCoverTheServiceAndEveryTarnvalectlCommand) {
  grant(kDeviceGrants, kService);
  grant(kFeatureGrants, kService);
  grant(kAdminGrants, kAdmin);
  TempFile adminConfig(configAs("tv-admin", kHistoryOn));
  configPath_ = adminConfig.path();
  // Retention deletes what is older than keepDays at once after start-up.
  db_->exec(
      "INSERT INTO config_history (dev_id, doc_name, digest_after, source, changed_at) "
      "VALUES ('GR-old', 'fib.json', 'd', 'report', NOW() - INTERVAL 40 DAY)");
  ASSERT_NO_FATAL_FAILURE(startServiceAs(kHistoryOn));

  TempFile oldFib(kOldFib);
  TempFile nat("{\"rules\":[]}");
  const auto expectDone = [&](const std::vector<std::string>& args) {
    const auto run = ctl(args);
    EXPECT_EQ(run.status, 0) << fmt::format("{}: {}", fmt::join(args, " "), run.err);
  };
  expectDone({"device", "add", "GR1", "--apply-from", "cloud", "--doc", "fib=" + oldFib.path()});
  expectDone({"device", "set", "GR1", "--doc", "nat=" + nat.path()});
  expectBootRecorded("GR1", 1);

  // The service drives a rollout to its end and records its write.
  ASSERT_EQ(startRollout("gr-done", {"GR1"}, 1).status, 0);
  Acknowledger acks(*device_);
  ASSERT_TRUE(driveUntilState(acks, "gr-done", "done")) << service_->stderrText();
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'GR1' AND source = 'rollout'"), "1");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'GR-old'") != "0" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'GR-old'"), "0");

  for (const auto& args : std::vector<std::vector<std::string>>{{"device", "list"},
                                                                {"device", "show", "GR1"},
                                                                {"device", "history", "GR1"},
                                                                {"device", "show", "GR1", "--at", "2099-01-01"},
                                                                {"device", "diff", "GR1", "fib"},
                                                                {"rollout", "status", "gr-done"},
                                                                {"rollout", "list"}}) {
    expectDone(args);
  }
  // A finished rollout cannot change: the statement ran, and so did the
  // read that says why.
  for (const char* verb : {"pause", "resume", "abort"}) {
    const auto run = ctl({"rollout", verb, "gr-done"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tarnvalectl: rollout gr-done is done\n") << verb;
  }
  const auto installed = ctl({"schema", "install"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "table devices exists\ntable boot_msgs exists\ntable config_history exists\n");
  expectDone({"device", "rm", "GR1"});

  // Nothing the service did was refused.
  const std::string log = service_->stderrText();
  EXPECT_EQ(countOccurrences(log, "denied"), 0) << log;
  for (const char* level : {"warning ", "error "}) EXPECT_EQ(linesStartingWith(log, level).size(), 0U) << log;
}

}  // namespace
}  // namespace tarnvale::testing
