// What the simulator sends must decode with the service's own decoder, and
// what the service sends must read back in the simulator.
#include "devsim/device_messages.h"

#include <gtest/gtest.h>

#include "protocol/codec.h"

namespace tarnvale::devsim {
namespace {

protocol::Uuid sampleUuid() { return protocol::parseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value; }

// Index 9 with default options is an aggregation server, which is why the boot below carries
// agg_boot and aggserv instead of the device forms.
DeviceProfile aggregationServer() {
  Options o;
  return profileFor(o, 9);
}

TEST(DeviceMessages, BootDecodesAsTheServiceReadsIt) {
  const DeviceProfile p = aggregationServer();
  protocol::PNboot boot;
  // Unmarshal returns an error that is unset on success, so ASSERT_FALSE passes when the payload
  // decoded.
  ASSERT_FALSE(protocol::Unmarshal(bootPayload(p, sampleUuid(), 1700000000), boot));
  EXPECT_EQ(boot.Uuid, sampleUuid());
  EXPECT_EQ(boot.Cmd, "agg_boot");
  EXPECT_EQ(boot.Role, "aggserv");
  EXPECT_EQ(boot.Timestamp, 1700000000);
  ASSERT_TRUE(boot.Data);
  EXPECT_EQ(boot.Data->ID, p.devId);
}

TEST(DeviceMessages, ReportsDecodeAsTheServiceReadsThem) {
  Options o;
  const DeviceProfile p = profileFor(o, 0);
  // Text that needs escaping survives the trip.
  const std::vector<NamedText> docs{{"kel.json", R"({"a":"<b> & \"c\"\n"})"}, {"fib.json", ""}};
  // The same documents go out with and without padding, and the decoded report must be the same
  // both times: the padding may not show up as a third document or change a content.
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large report" : "report");
    DeviceProfile sender = p;
    sender.largeReports = large;
    const std::string payload = configReportPayload(sender, sampleUuid(), 1, docs);
    // One comparison checks both directions: a large report must exceed the padding size, and a
    // plain one must stay at or below it.
    EXPECT_EQ(payload.size() > kLargeReportPadding, large);
    protocol::PRconfig report;
    ASSERT_FALSE(protocol::Unmarshal(payload, report));
    EXPECT_EQ(report.Cmd, "config");
    ASSERT_TRUE(report.Data);
    ASSERT_EQ(report.Data->Configs.size(), 2U);
    EXPECT_EQ(report.Data->Configs[0].Name, "kel.json");
    // The content is a raw string, so it holds real quotes, angle brackets, an ampersand and a
    // backslash followed by n. It must come back byte for byte, with no escape resolved twice.
    EXPECT_EQ(report.Data->Configs[0].Content, docs[0].second);
    EXPECT_EQ(report.Data->Configs[1].Content, "");
  }

  protocol::PNconfigMd5 digests;
  ASSERT_FALSE(protocol::Unmarshal(digestPayload(p, sampleUuid(), 1, {{"nat.json", "abc"}}), digests));
  EXPECT_EQ(digests.Cmd, "config_md5");
  EXPECT_EQ(digests.Uuid, sampleUuid());
  ASSERT_TRUE(digests.Data);
  ASSERT_EQ(digests.Data->CfgMd5s.size(), 1U);
  EXPECT_EQ(digests.Data->CfgMd5s[0].Name, "nat.json");
  EXPECT_EQ(digests.Data->CfgMd5s[0].Md5, "abc");

  protocol::PMNnetworkModemRevision modem;
  ASSERT_FALSE(protocol::Unmarshal(modemRevisionPayload(p, sampleUuid(), 1, {"R1", "R2"}), modem));
  EXPECT_EQ(modem.Cmd, "network_modem_revision");
  ASSERT_TRUE(modem.Data);
  EXPECT_EQ(modem.Data->Revisions, (std::vector<std::string>{"R1", "R2"}));
}

// Here the service's types are the source: each message is built and marshalled with the protocol
// code, then read by the simulator's parsers.
TEST(DeviceMessages, ReadsWhatTheServiceSends) {
  protocol::PNbootReply reply;
  reply.Uuid = sampleUuid();
  reply.Role = "tarnvale";
  reply.Cmd = "dev_boot";
  reply.Data = protocol::PNdataBootReply{2};
  const auto parsed = parseBootReply(protocol::Marshal(reply).value);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uuid, sampleUuid());
  EXPECT_EQ(parsed->code, 2);

  protocol::PCconfigUpdate update;
  update.Cmd = "config_update";
  update.Data = protocol::PCdataConfigUpdate{{{"kelnet.json", std::string(R"({"x":"<y>"})")}}};
  const auto docs = parseConfigUpdate(protocol::Marshal(update).value);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1U);
  EXPECT_EQ((*docs)[0], (NamedText{"kelnet.json", R"({"x":"<y>"})"}));

  // A file push is a JSON string that itself holds a JSON document. The parser removes the outer
  // layer only, so the escaped quote inside the document stays escaped.
  EXPECT_EQ(parseFilePush(protocol::Marshal(std::string_view(R"({"r":"a\"b"})")).value), R"({"r":"a\"b"})");
}

TEST(DeviceMessages, MalformedMessagesFromTheServiceAreRecognised) {
  // After the empty text and the wrong JSON kinds come a UUID that does not parse, a reply without
  // data, and a code sent as the string "1", which is not converted to a number.
  for (const char* bad :
       {"", "null", "[]", R"({"uuid":"x","data":{"code":1}})", R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
        R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","data":{"code":"1"}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseBootReply(bad));
  }
  EXPECT_FALSE(parseConfigUpdate(R"({"data":{"configs":[{"name":"a","content":1}]}})"));
  // An object is valid JSON but not the string a file push has to be.
  EXPECT_FALSE(parseFilePush(R"({"a":1})"));
}

TEST(DeviceMessages, FilePushKeys) {
  struct Case {
    const char* topic;
    const char* key;
  };
  // Only a topic that ends in content with a non-empty key before it yields a key. The md5 topic
  // shares that beginning, so matching the beginning alone would take it for a push.
  const Case cases[] = {
      {"local/devid/A7/cmd/file/fib/content", "fib"},  {"east/aggid/G2/cmd/file/firewall/content", "firewall"},
      {"local/devid/A7/cmd/file/fib/content/md5", ""}, {"local/devid/A7/cmd/file//content", ""},
      {"local/devid/A7/cmd/config/update", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(filePushKey(c.topic), c.key);
  }
}

}  // namespace
}  // namespace tarnvale::devsim
