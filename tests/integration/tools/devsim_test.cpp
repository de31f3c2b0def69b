// The fleet simulator against the real service: every boot answered, in
// order, and the reports and pushes that follow.
#include <fmt/format.h>

#include "devsim/fleet_plan.h"
#include "service_fixture.h"
#include "support/test_env.h"
#include "tool_process.h"

namespace tarnvale::testing {
namespace {

using Devsim = ServiceTest;

// The last "fleet:" line of a run.
std::string summaryOf(const ToolRun& run) {
  // rfind finds the last summary of a run that prints several. With no newline after it, the
  // length passed to substr overshoots and is cut at the end of the text. A run without a summary
  // gives "", from which counter() reads -1.
  const auto at = run.out.rfind("fleet: ");
  if (at == std::string::npos) return {};
  return run.out.substr(at, run.out.find('\n', at) - at);
}

// The number after " key=" in a summary line, or -1.
long long counter(const std::string& summary, const std::string& key) {
  // The leading space and the "=" keep a key from matching inside a longer one. In "fleet:
  // devices=40 sent=40" the match for "sent" starts at 17, and 17 + 4 + 2 = 23 is the first digit.
  const auto at = summary.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  // stoll stops at the first character that is not a digit, so a fraction is cut: 0.8 would read
  // as 0.
  return std::stoll(summary.substr(at + key.size() + 2));
}

class DevsimRun : public Devsim {
 protected:
  ToolRun devsim(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    args.insert(args.end(), {"--password-file", password_.path()});
    return runTool("TARNVALE_DEVSIM", args, timeout);
  }
  TempFile password_{env("TARNVALE_TEST_DEVICE_PASS")};
};

TEST_F(DevsimRun, MassRebootOfARegisteredFleetIsAnsweredInFull) {
  auto run = devsim({"--devices", "40", "--mass-reboot", "--register", "--prefix", "msim", "--processes", "2",
                     "--threads", "2", "--unregistered", "20", "--boots-only"});
  const std::string summary = summaryOf(run);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // rfind with position 0 is a prefix test. The expected text stops before the p50 value, which
  // differs from run to run.
  EXPECT_EQ(summary.rfind("fleet: devices=40 sent=40 replies=40 missing=0 duplicates=0 p50_ms=", 0), 0U) << summary;
  EXPECT_EQ(counter(summary, "out_of_order"), 0);
  EXPECT_EQ(counter(summary, "reports"), 0);

  // The expected counts come from the planner itself, so these options must stay equal to the ones
  // on the command line above.
  devsim::Options plan;
  plan.devices = 40;
  plan.prefix = "msim";
  plan.unregisteredPercent = 20;
  long long unregistered = 0, cloud = 0;
  for (const auto& p : devsim::fleetProfiles(plan)) {
    unregistered += p.registered ? 0 : 1;
    cloud += p.applyFrom == "cloud" ? 1 : 0;
  }
  EXPECT_EQ(counter(summary, "code2"), unregistered);
  EXPECT_EQ(counter(summary, "code1"), cloud);
  EXPECT_EQ(counter(summary, "code4"), 0);
  // An unregistered device must leave no row in either table. DISTINCT counts devices here,
  // however many boot rows each one has.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM devices WHERE dev_id LIKE 'msim-%'"), std::to_string(40 - unregistered));
  EXPECT_EQ(db_->scalar("SELECT COUNT(DISTINCT dev_id) FROM boot_msgs WHERE dev_id LIKE 'msim-%'"),
            std::to_string(40 - unregistered));
  EXPECT_NE(run.err.find("registered " + std::to_string(40 - unregistered) + " of 40 devices"), std::string::npos)
      << run.err;
}

TEST_F(DevsimRun, AWindowOfBootsIsAnsweredInOrderAndReportsReachTheService) {
  auto run = devsim({"--devices", "4", "--window", "3", "--duration", "2", "--register", "--prefix", "wsim",
                     "--unregistered", "0", "--drift", "0", "--unknown-modem", "0"});
  const std::string summary = summaryOf(run);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // 12 is 4 devices times a window of 3.
  EXPECT_GE(counter(summary, "sent"), 12);
  EXPECT_EQ(counter(summary, "replies"), counter(summary, "sent")) << summary;
  EXPECT_EQ(counter(summary, "missing"), 0);
  EXPECT_EQ(counter(summary, "duplicates"), 0);
  EXPECT_EQ(counter(summary, "out_of_order"), 0);
  EXPECT_GT(counter(summary, "boots_per_s"), 0);
  EXPECT_GT(counter(summary, "reports"), 0);
  // The simulator may end before the service has stored its reports, so the stored digest is read
  // only after the save is logged.
  ASSERT_TRUE(waitForLog("wsim-00001 config saved"));
  // Documents and digests the device reported are what the service stored.
  EXPECT_EQ(column("wsim-00001", "fib_md5"), db_->scalar("SELECT MD5(fib) FROM devices WHERE dev_id = 'wsim-00001'"));
  // Alerts go out after the replies, so an earlier test's may still arrive
  // now: none of them may be about this fleet.
  for (const auto& mail : mail_->newMails()) EXPECT_EQ(mail.raw.find("wsim-"), std::string::npos) << mail.raw;
}

TEST_F(DevsimRun, StaleDigestsBringUpdatesPushesAndAcknowledgements) {
  auto run = devsim({"--devices", "3", "--rate", "3", "--duration", "6", "--register", "--prefix", "psim",
                     "--unregistered", "0", "--drift", "100", "--no-ack", "0", "--ack-delay", "0"});
  const std::string summary = summaryOf(run);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // How many updates fit into six seconds depends on timing, so these counters have only a lower
  // bound.
  EXPECT_GT(counter(summary, "updates"), 0) << summary;
  EXPECT_GT(counter(summary, "pushes"), 0) << summary;
  EXPECT_GT(counter(summary, "acks"), 0) << summary;
  EXPECT_TRUE(waitForLog("keldev updates config finished"));
}

TEST_F(DevsimRun, ARefusedLoginIsReportedAndEndsWithStatusOne) {
  TempFile wrong("not-the-password");
  // Calls runTool directly because devsim() would append the file with the right password. The
  // expected status of exactly 1 also tells a refusal from a time-out, which gives -1.
  auto run = runTool("TARNVALE_DEVSIM", {"--devices", "3", "--duration", "1", "--password-file", wrong.path()},
                     std::chrono::seconds(60));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(summaryOf(run).rfind("fleet: devices=0 sent=0 replies=0 missing=0 ", 0), 0U) << run.out;
  EXPECT_NE(run.err.find("devsim: 3 devices could not connect to 127.0.0.1:1883 (first: "), std::string::npos)
      << run.err;
  // The password must not show up in either stream, not even within the error about the refused
  // login.
  EXPECT_EQ(run.err.find("not-the-password"), std::string::npos);
  EXPECT_EQ(run.out.find("not-the-password"), std::string::npos);
}

}  // namespace
}  // namespace tarnvale::testing
