// Modem firmware revision check, end to end.
#include <fmt/format.h>

#include "service_fixture.h"

namespace tarnvale::testing {
namespace {

using ModemRevision = ServiceTest;

// `list` goes in unquoted, so callers pass the text of a JSON array, while `cmd` gets its quotes
// here: revisions("c", "[]") gives {"cmd":"c","data":{"revisions":[]}}.
std::string revisions(const std::string& cmd, const std::string& list) {
  return fmt::format(R"({{"cmd":"{}","data":{{"revisions":{}}}}})", cmd, list);
}

TEST_F(ModemRevision, UnacceptedRevisionRaisesOneMail) {
  // The first entry is in the accepted list and X1 is not: one unaccepted entry is enough for the
  // mail, which then quotes the whole report, accepted entries included.
  device_->publish("local/devid/A7/notify/network/modem/revision",
                   revisions("network_modem_revision", R"(["EM06ELAR03A09M4G","X1","em06elar03a09m4g"])"));
  ASSERT_TRUE(waitForLog("send mail successfully", 30s));
  const auto mails = mail_->newMails();
  ASSERT_EQ(mails.size(), 1U);
  EXPECT_NE(mails[0].raw.find("\r\nSubject: 模组固件错误: local下A7\r\n"), std::string::npos);
  // The headers end at the first empty line; the 4 steps over its \r\n\r\n.
  const std::string body = mails[0].raw.substr(mails[0].raw.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.substr(0, body.find("From:")),
            "device_revisions: [EM06ELAR03A09M4G,X1,em06elar03a09m4g]\r\n\r\n"
            "valid_revisions: [RM500QGLABR11A06M4G,EM06ELAR03A09M4G,A50C4B07A7600M7]\r\n\r\n");
}

TEST_F(ModemRevision, AcceptedOrMissingRevisionsAndOtherSendersRaiseNothing) {
  const char* topic = "local/devid/A7/notify/network/modem/revision";
  device_->publish(topic, revisions("network_modem_revision", R"(["RM500QGLABR11A06M4G","A50C4B07A7600M7"])"));
  device_->publish(topic, revisions("network_modem_revision", "[]"));
  // No data at all, as opposed to the empty list above.
  device_->publish(topic, R"({"cmd":"network_modem_revision"})");
  device_->publish(topic, revisions("Network_modem_revision", R"(["X1"])"));
  // Aggregation servers are not subscribed for this check.
  device_->publish("local/aggid/G2/notify/network/modem/revision", revisions("network_modem_revision", R"(["X1"])"));
  ASSERT_TRUE(waitForLog("invalid cmd \"Network_modem_revision\""));
  // X2 is the one report here that must raise a mail. Exactly one mail, and that one holding [X2],
  // shows that the messages before it raised none.
  device_->publish(topic, revisions("network_modem_revision", R"(["X2"])"));
  ASSERT_TRUE(waitForLog("send mail successfully", 30s));
  const auto mails = mail_->newMails();
  ASSERT_EQ(mails.size(), 1U);
  EXPECT_NE(mails[0].raw.find("[X2]"), std::string::npos);
  EXPECT_EQ(newLog().find("local/aggid/G2"), std::string::npos);
}

}  // namespace
}  // namespace tarnvale::testing
