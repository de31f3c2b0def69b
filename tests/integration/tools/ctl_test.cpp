// tarnvalectl against the stack's database while the real service runs:
// a device added by the tool boots and reports, and the tool shows it.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "service_fixture.h"
#include "support/test_env.h"
#include "tool_process.h"

namespace tarnvale::testing {
namespace {

using Ctl = ServiceTest;

ToolRun ctl(const std::vector<std::string>& args) { return runTool("TARNVALE_CTL", args, std::chrono::seconds(30)); }

// Checks both streams, since an error message could carry a password as easily as normal output.
void expectNoPassword(const ToolRun& run) {
  expectNoStackPassword(run.out);
  expectNoStackPassword(run.err);
}

// Takes A7 through its whole life: added, listed, booted, reported, shown and removed. G2 stays
// registered throughout, in another area and without a boot, so the filters and the removal can be
// seen to touch A7 alone.
TEST_F(Ctl, AddListShowAfterBootAndReportThenRemove) {
  auto added = ctl({"device", "add", "A7", "--apply-from", "cloud"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added device A7 (apply_from cloud, area local, role device)\n");
  // The role is given as "agg" but listed as "aggserv", which is why the tables below expect the
  // longer word.
  auto agg = ctl({"device", "add", "G2", "--apply-from", "local", "--area", "east", "--role", "agg"});
  ASSERT_EQ(agg.status, 0) << agg.err;

  // The second add asks for a different apply_from. The row count here and the "cloud" in the list
  // below show together that the refused command neither added a row nor changed the first one.
  auto again = ctl({"device", "add", "A7", "--apply-from", "local"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tarnvalectl: device A7 already exists\n");
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM devices WHERE dev_id = 'A7'"), "1");

  auto listed = ctl({"device", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Column widths follow the longest cell shown. AREA is five wide here because of "local", but
  // four wide in the tables that hold just G2, so the spacing in the expected strings differs.
  EXPECT_EQ(listed.out,
            "DEV_ID  APPLY_FROM  AREA   ROLE     LAST_BOOT\n"
            "A7      cloud       local  device   -\n"
            "G2      local       east   aggserv  -\n");
  // One area, and the list for scripts.
  auto east = ctl({"device", "list", "--area", "east"});
  ASSERT_EQ(east.status, 0) << east.err;
  EXPECT_EQ(east.out,
            "DEV_ID  APPLY_FROM  AREA  ROLE     LAST_BOOT\n"
            "G2      local       east  aggserv  -\n");
  auto eastJson = ctl({"device", "list", "--area", "east", "--json"});
  ASSERT_EQ(eastJson.status, 0) << eastJson.err;
  // Parsing and dumping again sorts the keys and drops whitespace, so the comparison does not
  // depend on how the tool lays out its JSON. A device that never booted has null here where the
  // table shows a dash.
  EXPECT_EQ(nlohmann::json::parse(eastJson.out).dump(),
            R"([{"apply_from":"local","area":"east","dev_id":"G2","last_boot":null,"role":"aggserv"}])");
  // A filter that matches nothing is a success with an empty array, so a script can parse the
  // output without a special case.
  auto nowhere = ctl({"device", "list", "--area", "nowhere", "--json"});
  EXPECT_EQ(nowhere.status, 0) << nowhere.err;
  EXPECT_EQ(nowhere.out, "[]\n");

  // The service admits the device the tool registered and stores its report.
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The boot comes first and its reply is awaited before the report, which carries the same uuid.
  device_->publish("local/devid/A7/notify/boot", bootPayload(uuid, "dev_boot"));
  const auto replies = device_->waitForTopic("local/devid/A7/notify/boot/reply", 1, 20s);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_NE(replies[0].payload.find(R"("code":1)"), std::string::npos) << replies[0].payload;
  // The document travels as a string inside the JSON payload, hence the escaped quotes. The raw
  // string keeps those backslashes as they are.
  device_->publish("local/devid/A7/report/config",
                   R"({"uuid":")" + uuid +
                       R"(","cmd":"config","data":{"configs":[{"name":"fib.json",)"
                       R"("content":"{\"routes\":[1]}"}]}})",
                   1);
  // This test waits for no reply to the report, so the log line is the signal that it was stored.
  // Without this wait, the show command below could run before the document is in the database.
  ASSERT_TRUE(waitForLog("A7 config saved"));

  auto shown = ctl({"device", "show", "A7"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("device:     A7\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("apply_from: cloud\n"), std::string::npos) << shown.out;
  // The boot time varies from run to run, so the match stops after the first two digits of the
  // year.
  EXPECT_NE(shown.out.find("last boot:  " + uuid + " at 20"), std::string::npos) << shown.out;
  // The digest is read from the row instead of being written out here, so this compares what the
  // tool prints with what is stored.
  EXPECT_NE(shown.out.find("  fib.json       md5 " + column("A7", "fib_md5") + "  {\"routes\":[1]}\n"),
            std::string::npos)
      << shown.out;
  // No nat.json was reported, yet the tool still prints its line, with the stored digest and
  // "(empty)" in place of the text.
  EXPECT_NE(shown.out.find("  nat.json       md5 " + column("A7", "nat_md5") + "  (empty)\n"), std::string::npos)
      << shown.out;
  // Checked both ways: the row with a dash for the last boot is gone, and the same row now has a
  // date in that column.
  listed = ctl({"device", "list"});
  EXPECT_EQ(listed.out.find("A7      cloud       local  device   -\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("A7      cloud       local  device   20"), std::string::npos) << listed.out;
  const auto local = nlohmann::json::parse(ctl({"device", "list", "--area", "local", "--json"}).out);
  ASSERT_EQ(local.size(), 1U) << local.dump();
  EXPECT_EQ(local[0].at("dev_id"), "A7");
  // rfind with position 0 is a starts-with test: it returns 0 when the text begins with "20" and
  // npos otherwise.
  EXPECT_EQ(local[0].at("last_boot").get<std::string>().rfind("20", 0), 0U) << local.dump();

  auto removed = ctl({"device", "rm", "A7"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed device A7\n");
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM devices WHERE dev_id = 'A7'"), "0");
  // Removing a device has to take its boot rows along, not just its entry in devices.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM boot_msgs WHERE dev_id = 'A7'"), "0");
  listed = ctl({"device", "list"});
  EXPECT_EQ(listed.out,
            "DEV_ID  APPLY_FROM  AREA  ROLE     LAST_BOOT\n"
            "G2      local       east  aggserv  -\n");

  // Once A7 is gone, removing it again and showing it must fail alike, with the message on
  // standard error and nothing on standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{{"device", "rm", "A7"}, {"device", "show", "A7"}}) {
    auto unknown = ctl(args);
    EXPECT_EQ(unknown.status, 1) << args[1];
    EXPECT_EQ(unknown.err, "tarnvalectl: unknown device A7\n") << args[1];
    EXPECT_EQ(unknown.out, "");
  }
  for (const auto& run : {added, agg, again, listed, shown, removed}) expectNoPassword(run);
}

// Ids are exact bytes: a variant of a registered id under the column's
// collation is another device to every command.
TEST_F(Ctl, VariantsOfAnIdAreOtherDevices) {
  ASSERT_EQ(ctl({"device", "add", "A7", "--apply-from", "cloud"}).status, 0);
  // The boot row gives a wrongly matched removal something to delete; the count after the loop
  // would then drop from 1 to 0.
  addBootRow("A7", "6ba7b8109dad11d180b400c04fd430c8");
  TempFile fib("{\"taken\": 1}");
  // The last variant is split into two literals because a hex escape takes in every hex digit that
  // follows. Written together, \x81 and 7 would be read as the single escape \x817.
  for (const std::string variant : {"a7", "A7 ",
                                    "\xc3\x81"
                                    "7"}) {
    SCOPED_TRACE(variant);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"device", "show", variant},
                                               {"device", "rm", variant},
                                               {"device", "set", variant, "--doc", "fib=" + fib.path()}}) {
      const auto run = ctl(args);
      EXPECT_EQ(run.status, 1) << args[1];
      EXPECT_EQ(run.err, "tarnvalectl: unknown device " + variant + "\n") << args[1];
    }
  }
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM boot_msgs"), "1");
  // A7 was added without documents, so its fib is still NULL unless one of the set commands
  // reached this row.
  EXPECT_EQ(column("A7", "fib"), "<NULL>") << "the variant's set wrote nothing";

  // A variant can be registered beside it, and stays apart.
  ASSERT_EQ(ctl({"device", "add", "a7", "--apply-from", "local"}).status, 0);
  // A7 keeps its boot date while a7 shows a dash, so the boot row is not matched to the variant
  // either.
  const auto listed = ctl({"device", "list"});
  EXPECT_NE(listed.out.find("A7      cloud       local  device  20"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("a7      local       local  device  -\n"), std::string::npos) << listed.out;
  // Removing the variant must leave A7 and its boot row, hence one row in each table afterwards.
  ASSERT_EQ(ctl({"device", "rm", "a7"}).status, 0);
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM devices"), "1");
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM boot_msgs"), "1");
}

TEST_F(Ctl, DocumentsFromFilesAreStoredWithTheirDigests) {
  // The inner space and the final newline are deliberate: the column must equal this text byte for
  // byte, so any reformatting or trimming on the way to the database would show.
  const std::string fibText = "{\"routes\": [7]}\n";
  TempFile fib(fibText);
  TempFile firewall(R"({"rules":[]})");
  // A document can be named in short form ("fib") or by its file name ("firewall.json"). The
  // output uses the file name for both.
  auto added = ctl({"device", "add", "D1", "--apply-from", "cloud", "--doc", "fib=" + fib.path(), "--doc",
                    "firewall.json=" + firewall.path()});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(column("D1", "fib"), fibText);
  EXPECT_EQ(column("D1", "firewall"), R"({"rules":[]})");
  // The digest of each stored document is what the service compares a
  // device's report with: MD5 of the stored text.
  for (const char* doc : {"fib", "firewall", "nat"}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(column("D1", std::string(doc) + "_md5"),
              db_->scalar(fmt::format("SELECT MD5(COALESCE({}, '')) FROM devices WHERE dev_id = 'D1'", doc)));
  }
  EXPECT_EQ(added.out, fmt::format("added device D1 (apply_from cloud, area local, role device)\n"
                                   "stored fib.json of D1 (md5 {})\nstored firewall.json of D1 (md5 {})\n",
                                   column("D1", "fib_md5"), column("D1", "firewall_md5")));

  TempFile newFib(R"({"routes":[8,9]})");
  // Setting one document must leave the others alone, so firewall is compared again along with the
  // new fib.
  auto set = ctl({"device", "set", "D1", "--doc", "fib=" + newFib.path()});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(column("D1", "fib"), R"({"routes":[8,9]})");
  EXPECT_EQ(column("D1", "firewall"), R"({"rules":[]})");
  EXPECT_EQ(set.out, "stored fib.json of D1 (md5 " + column("D1", "fib_md5") + ")\n");
  EXPECT_EQ(column("D1", "fib_md5"), db_->scalar("SELECT MD5(fib) FROM devices WHERE dev_id = 'D1'"));

  // Nothing changes when a file is wrong or the device is unknown.
  TempFile notJson("routes: 7");
  // The bad document fails the whole add: the device must not be left registered without it.
  auto bad = ctl({"device", "add", "D2", "--apply-from", "cloud", "--doc", "nat=" + notJson.path()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "tarnvalectl: nat.json: " + notJson.path() + ": not a JSON document\n");
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM devices WHERE dev_id = 'D2'"), "0");
  // The file is the valid one used above, so the unknown id is what gets refused. Unlike add, set
  // must not create the device.
  auto unknown = ctl({"device", "set", "D3", "--doc", "fib=" + fib.path()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "tarnvalectl: unknown device D3\n");
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM devices WHERE dev_id = 'D3'"), "0");
  for (const auto& run : {added, set, bad, unknown}) expectNoPassword(run);
}

// Runs the install against a complete schema, then with a table missing, with a required column
// missing, and with columns missing that it can add. Each change is undone at the end of its
// block, so the next case starts from the full schema.
TEST_F(Ctl, SchemaInstallCreatesOnlyTheMissingTables) {
  auto present = ctl({"schema", "install"});
  ASSERT_EQ(present.status, 0) << present.err;
  // The rollout tables are not named when nothing is done to them. They appear in the later cases
  // where they are created, extended or cannot be read.
  EXPECT_EQ(present.out, "table devices exists\ntable boot_msgs exists\ntable config_history exists\n");

  // Puts the schema back from a destructor because a failed ASSERT returns from the test at once.
  // The statements run in the order given.
  struct Undo {
    MariadbAdmin& db;
    std::vector<std::string> sql;
    ~Undo() {
      for (const auto& s : sql) db.exec(s);
    }
  };
  {
    db_->exec("RENAME TABLE boot_msgs TO boot_msgs_kept");
    // The drop has to come first, since the rename back would fail while a newly created boot_msgs
    // holds the name. IF EXISTS covers an install that created nothing.
    const Undo undo{*db_, {"DROP TABLE IF EXISTS boot_msgs", "RENAME TABLE boot_msgs_kept TO boot_msgs"}};
    auto created = ctl({"schema", "install"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "table devices exists\ncreated table boot_msgs\ntable config_history exists\n");
    // information_schema.statistics has one row for each column of an index, so "1" means that the
    // index exists and covers a single column.
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
                          "AND table_name = 'boot_msgs' AND index_name = 'idx_boot_msgs_dev_id'"),
              "1");
  }
  {
    // A column missing from devices is reported as an error and not added, in contrast to
    // rollout_devices in the next block.
    db_->exec("ALTER TABLE devices RENAME COLUMN nat_md5 TO nat_digest");
    const Undo undo{*db_, {"ALTER TABLE devices RENAME COLUMN nat_digest TO nat_md5"}};
    auto lacking = ctl({"schema", "install"});
    EXPECT_EQ(lacking.status, 1);
    EXPECT_EQ(lacking.err, "tarnvalectl: database schema: table devices has no column nat_md5\n");
  }
  {
    // A table made by an earlier version gets the columns it lacks, where
    // deploy/schema.sql has them.
    const auto columns = [&] {
      std::string names;
      for (const auto& row : db_->query("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                        "DATABASE() AND table_name = 'rollout_devices' ORDER BY ordinal_position")) {
        names += row.at(0).value_or("") + " ";
      }
      return names;
    };
    const std::string shipped = columns();
    db_->exec("ALTER TABLE rollout_devices DROP COLUMN written_digest, DROP COLUMN note");
    // If the install has already added the columns, IF NOT EXISTS turns this into a no-op. If it
    // failed, written_digest is restored first because note is placed after it.
    const Undo undo{*db_,
                    {"ALTER TABLE rollout_devices ADD COLUMN IF NOT EXISTS written_digest VARCHAR(64) NULL AFTER "
                     "previous_saved, ADD COLUMN IF NOT EXISTS note VARCHAR(255) NULL AFTER written_digest"}};
    auto added = ctl({"schema", "install"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out,
              "table devices exists\ntable boot_msgs exists\ntable config_history exists\n"
              "table rollout_devices: added column written_digest\ntable rollout_devices: added column note\n");
    EXPECT_EQ(columns(), shipped);
  }
}

// The administration account of docs/operations.md installs the schema in
// a database of its own: first with CREATE alone (a table grant needs its
// table), then with its table grants, and makes the tables deploy/schema.sql
// makes, keys and indexes included.
TEST_F(Ctl, SchemaInstallWorksWithTheAdministrationGrants) {
  constexpr const char* kAdmin = "'tv-admin'@'127.0.0.1'";
  constexpr const char* kPassword = "tv-admin-test-2Jd8";
  const auto cleanUp = [&] {
    db_->exec("DROP DATABASE IF EXISTS tv_fresh");
    db_->exec(fmt::format("DROP USER IF EXISTS {}", kAdmin));
  };
  // Also runs before the setup: a database or account left by an interrupted run would make the
  // CREATE statements below fail.
  cleanUp();
  struct Undo {
    std::function<void()> run;
    ~Undo() { run(); }
  } undo{cleanUp};
  db_->exec("CREATE DATABASE tv_fresh CHARACTER SET utf8mb4");
  db_->exec(fmt::format("CREATE USER {} IDENTIFIED BY '{}'", kAdmin, kPassword));
  db_->exec(fmt::format("GRANT CREATE ON tv_fresh.* TO {}", kAdmin));
  // Names tv_fresh as the database, so the install works there and not on the tables the other
  // tests use.
  TempFile config(fmt::format(R"({{"db":{{"username":"tv-admin","password":"{}","name":"tv_fresh"}}}})", kPassword));

  auto created = ctl({"--config", config.path(), "schema", "install"});
  ASSERT_EQ(created.status, 0) << created.err;
  // CREATE alone lets the account make the tables but not read them back. The install says which
  // ones it could not check and still exits with 0.
  EXPECT_EQ(created.out,
            "created table devices\ncreated table boot_msgs\ncreated table config_history\ncreated table rollouts\n"
            "created table rollout_devices\n"
            "table devices not checked: the account has no grant to read it\n"
            "table boot_msgs not checked: the account has no grant to read it\n"
            "table rollouts not checked: the account has no grant to read it\n"
            "table rollout_devices not checked: the account has no grant to read it\n");

  for (const char* grant : {"GRANT SELECT, INSERT, UPDATE, DELETE ON tv_fresh.devices TO {}",
                            "GRANT SELECT, INSERT, UPDATE, DELETE ON tv_fresh.boot_msgs TO {}",
                            "GRANT SELECT, INSERT ON tv_fresh.config_history TO {}",
                            "GRANT SELECT, INSERT, UPDATE ON tv_fresh.rollouts TO {}",
                            "GRANT SELECT, INSERT, UPDATE ON tv_fresh.rollout_devices TO {}"}) {
    // The grants are loop variables and not compile-time constants, so fmt needs fmt::runtime to
    // accept them as format strings.
    db_->exec(fmt::format(fmt::runtime(grant), kAdmin));
  }
  // With the grants in place the second run can read the tables, so the "not checked" lines must
  // be gone and nothing is created again.
  auto checked = ctl({"--config", config.path(), "schema", "install"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "table devices exists\ntable boot_msgs exists\ntable config_history exists\n");

  // The same tables as the stack's, made from deploy/schema.sql by root.
  const auto shape = [&](std::string_view database) {
    const std::string tables = "('devices', 'boot_msgs', 'config_history', 'rollouts', 'rollout_devices')";
    auto columns = db_->query(fmt::format(
        "SELECT table_name, column_name, column_type, is_nullable, column_default FROM information_schema.columns "
        "WHERE table_schema = '{}' AND table_name IN {} ORDER BY table_name, ordinal_position",
        database, tables));
    const auto indexes = db_->query(fmt::format(
        "SELECT table_name, index_name, seq_in_index, column_name, non_unique FROM information_schema.statistics "
        "WHERE table_schema = '{}' AND table_name IN {} ORDER BY table_name, index_name, seq_in_index",
        database, tables));
    columns.insert(columns.end(), indexes.begin(), indexes.end());
    return columns;
  };
  const auto made = shape("tv_fresh");
  std::set<std::string> tables;
  for (const auto& row : made) tables.insert(row.at(0).value_or(""));
  // Equality alone would also hold if both databases lacked the same table, so the number of
  // distinct tables is checked first.
  EXPECT_EQ(tables.size(), 5U);
  EXPECT_EQ(made, shape("test"));
}

TEST_F(Ctl, ConfigurationAndDatabaseErrorsAreClear) {
  auto missing = ctl({"--config", "/nonexistent/tarnvale.json", "device", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tarnvalectl: cannot read /nonexistent/tarnvale.json: No such file or directory\n");

  TempFile wrong(
      fmt::format(R"({{"db":{{"username":"{}","password":"not-the-password"}}}})", env("TARNVALE_TEST_DB_USER")));
  auto refused = ctl({"--config", wrong.path(), "device", "list"});
  EXPECT_EQ(refused.status, 1);
  // Matches just the start of the message, up to the error number, and leaves the server's own
  // wording open.
  EXPECT_NE(refused.err.find("tarnvalectl: database tarnvale@127.0.0.1:3306/test unavailable: Error 1045"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("not-the-password"), std::string::npos);
  EXPECT_EQ(refused.out, "");

  // The server is started again before anything is checked, so a failed expectation cannot leave
  // it down for later tests. The fixture's connection ended with the old server process and has to
  // be replaced.
  stackStopOne("mariadb");
  auto down = ctl({"device", "list"});
  stackStartOne("mariadb");
  db_ = std::make_unique<MariadbAdmin>();
  EXPECT_EQ(down.status, 1);
  // The last digit is left open on purpose: "Error 200" matches 2002 as well as 2003.
  EXPECT_NE(down.err.find("tarnvalectl: database tarnvale@127.0.0.1:3306/test unavailable: Error 200"),
            std::string::npos)
      << down.err;
  EXPECT_EQ(down.out, "");
  expectNoPassword(down);
}

// The tool reads the service's password files and credentials, and its TLS
// settings towards the database.
TEST_F(Ctl, PasswordsFromFilesAndCredentialsWithTls) {
  // The file ends in a newline, as one written by an editor would. The login works only if the
  // tool does not take it as part of the password.
  TempFile password(env("TARNVALE_TEST_DB_PASS") + "\n");
  // A fragment without outer braces, pasted into the db object of both configurations below.
  const std::string tls = fmt::format(R"("tls":{{"caFile":"{}"}})", env("TARNVALE_TEST_CA_CERT"));
  TempFile fromFile(fmt::format(R"({{"db":{{"username":"{}","passwordFile":"{}",{}}}}})", env("TARNVALE_TEST_DB_USER"),
                                password.path(), tls));
  auto listed = ctl({"--config", fromFile.path(), "device", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  expectNoPassword(listed);

  // $CREDENTIALS_DIRECTORY/db-password, as systemd's LoadCredential= leaves it.
  const std::string credentials = password.path() + ".d";
  ASSERT_EQ(::mkdir(credentials.c_str(), 0700), 0);
  // A hard link offers the same file under the credential's name without writing the password a
  // second time. It needs both names on one filesystem, which holds because the directory sits
  // beside the file.
  ASSERT_EQ(::link(password.path().c_str(), (credentials + "/db-password").c_str()), 0);
  // Has neither a password nor a passwordFile, which leaves the credentials directory as the
  // source.
  TempFile noPassword(fmt::format(R"({{"db":{{"username":"{}",{}}}}})", env("TARNVALE_TEST_DB_USER"), tls));
  ::setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
  // The variable is set in the test's own process for the tool to inherit. It is unset and the
  // directory removed before the result is checked, so a failure leaves nothing behind for other
  // tests.
  auto fromCredentials = ctl({"--config", noPassword.path(), "device", "list"});
  ::unsetenv("CREDENTIALS_DIRECTORY");
  ::unlink((credentials + "/db-password").c_str());
  ::rmdir(credentials.c_str());
  EXPECT_EQ(fromCredentials.status, 0) << fromCredentials.err;
  expectNoPassword(fromCredentials);

  TempFile missing(R"({"db":{"passwordFile":"/nonexistent/db-password"}})");
  auto refused = ctl({"--config", missing.path(), "device", "list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "tarnvalectl: config: db password: cannot read /nonexistent/db-password: No such file or directory\n");
}

// The tools reach only the database: the broker's and the mail relay's
// password files may be out of their reach (here they do not exist, which
// root cannot read past either), as may those credentials.
TEST_F(Ctl, ToolsReadOnlyTheDatabasePassword) {
  TempFile dbPassword(env("TARNVALE_TEST_DB_PASS") + "\n");
  TempFile config(fmt::format(
      R"({{"mqtt":{{"passwordFile":"/nonexistent/mqtt-password"}},"mail":{{"passwordFile":"/nonexistent/mail-password"}},)"
      R"("db":{{"username":"{}","passwordFile":"{}"}}}})",
      env("TARNVALE_TEST_DB_USER"), dbPassword.path()));
  auto listed = ctl({"--config", config.path(), "device", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  expectNoPassword(listed);

  // A credentials directory whose broker and mail entries cannot be read.
  const std::string credentials = dbPassword.path() + ".d";
  ASSERT_EQ(::mkdir(credentials.c_str(), 0700), 0);
  for (const char* name : {"/mqtt-password", "/mail-password"}) {
    // Directories stand in for the files because reading one as a file fails even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(::mkdir((credentials + name).c_str(), 0700), 0);
  }
  // Names no broker or mail password file, so the credentials directory is the place left to look
  // for those. The database keeps its passwordFile, as the directory has no entry for it.
  TempFile noPasswords(fmt::format(R"({{"db":{{"username":"{}","passwordFile":"{}"}}}})", env("TARNVALE_TEST_DB_USER"),
                                   dbPassword.path()));
  ::setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
  auto withCredentials = ctl({"--config", noPasswords.path(), "device", "list"});
  TempFile devicePassword(env("TARNVALE_TEST_DEVICE_PASS"));
  // Meets both obstacles at once: its configuration names the missing broker and mail files, and
  // the credentials directory is still set. The device password comes from a file of its own.
  auto registered = runTool("TARNVALE_DEVSIM",
                            {"--devices", "3", "--mass-reboot", "--register", "--prefix", "rsim", "--unregistered", "0",
                             "--boots-only", "--config", config.path(), "--password-file", devicePassword.path()},
                            std::chrono::seconds(120));
  ::unsetenv("CREDENTIALS_DIRECTORY");
  // These entries are directories, so they need rmdir, and they must go before the parent, which
  // can be removed only when empty.
  for (const char* name : {"/mqtt-password", "/mail-password"}) ::rmdir((credentials + name).c_str());
  ::rmdir(credentials.c_str());
  EXPECT_EQ(withCredentials.status, 0) << withCredentials.err;
  EXPECT_EQ(registered.status, 0) << registered.out << registered.err;
  EXPECT_NE(registered.err.find("registered 3 of 3 devices"), std::string::npos) << registered.err;
  // Counts the rows themselves as well, so the result does not rest on the tool's own message.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM devices WHERE dev_id LIKE 'rsim-%'"), "3");
}

}  // namespace
}  // namespace tarnvale::testing
