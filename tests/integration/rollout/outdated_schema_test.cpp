// Rollout tables made by an earlier version lack the columns this one
// writes: the service serves the devices and drives no rollout, saying why,
// until tarnvalectl schema install has added them.
#include "fault_fixture.h"
#include "rollout_fixture.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using OutdatedSchema = RolloutTest;

TEST_F(OutdatedSchema, TheServiceDrivesNoRolloutUntilSchemaInstallAddsTheColumns) {
  db_->exec("ALTER TABLE rollout_devices DROP COLUMN written_digest, DROP COLUMN note");
  struct Undo {
    MariadbAdmin& db;
    ~Undo() {
      db.exec(
          "ALTER TABLE rollout_devices ADD COLUMN IF NOT EXISTS written_digest VARCHAR(64) NULL AFTER "
          "previous_saved, ADD COLUMN IF NOT EXISTS note VARCHAR(255) NULL AFTER written_digest");
    }
  } undo{*db_};
  addDevices({"U1"});
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(bootCode("U1"), 1) << service_->stderrText();
  const auto warnings = linesStartingWith(service_->stderrText(), "warning ");
  ASSERT_EQ(warnings.size(), 1U) << service_->stderrText();
  EXPECT_NE(warnings[0].find("() rollouts: no rollout is driven: database schema: table rollout_devices has no "
                             "column written_digest; tarnvalectl schema install adds it"),
            std::string::npos)
      << warnings[0];

  const auto installed = ctl({"schema", "install"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(installed.out.find("table rollout_devices: added column written_digest\n"
                               "table rollout_devices: added column note\n"),
            std::string::npos)
      << installed.out;
}

}  // namespace
}  // namespace tarnvale::testing
