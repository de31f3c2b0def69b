// Hostile payloads on every subscribed topic leave the service answering.
#include <fmt/format.h>

#include "service_fixture.h"

namespace tarnvale::testing {
namespace {

using Robustness = ServiceTest;

TEST_F(Robustness, HostilePayloadsOnEveryTopic) {
  // The row starts with the fixture's default fib, {"routes":[]}, so the last check can tell that
  // the config payload replaced it.
  addDevice("A7", "cloud");
  const std::string topics[] = {
      "local/devid/A7/notify/boot",
      "local/devid/A7/report/config",
      "local/devid/A7/notify/config/md5",
      "local/devid/A7/report/config/md5",
      "local/devid/A7/report/file/fib/md5",
      "local/devid/A7/cmd/file/fib/content/md5",
      "local/devid/A7/notify/network/modem/revision",
  };
  // The binary payload passes its length, since a plain literal would end at the zero byte. The
  // long runs of brackets are 100000 levels deep, 1 << 20 makes a command of 1 MiB, and 1e400 is
  // beyond the range of a double.
  const std::string payloads[] = {
      "",
      "{",
      "[]",
      "null",
      std::string("\xff\xfe\x00\x01", 4),
      std::string(100000, '['),
      std::string(100000, '{'),
      "{\"cmd\":\"" + std::string(1 << 20, 'x') + "\"}",
      R"({"uuid":"zz","cmd":"dev_boot"})",
      R"({"timestamp":1e400})",
      R"({"timestamp":99999999999999999999999})",
      R"({"cmd":"config","data":{"configs":[{"name":"fib.json","content":)" + std::string(50000, '[') + "}]}}",
      R"({"cmd":"config","data":{"configs":[{"name":"fib.json","content":{"a":[1,2,{"b":null}]}}]}})",
      R"({"cmd":"config_md5","data":{"cfgmd5s":[{"name":null,"md5":5}]}})",
      R"({"cmd":"network_modem_revision","data":{"revisions":[null,1]}})",
      "{\"cmd\":\"dev_boot\",\"data\":{\"id\":\"\xc3\x28\"}}",
  };
  // 7 topics times 16 payloads: 112 messages, all ahead of the valid boot.
  for (const auto& topic : topics) {
    for (const auto& payload : payloads) device_->publish(topic, payload, 0);
  }
  // A proper boot after the flood shows that the service still works. The reply is matched by the
  // start of its uuid, so an answer to one of the hostile boots cannot pass for it.
  device_->publish("local/devid/A7/notify/boot", bootPayload("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "dev_boot"));
  const auto replies = device_->waitFor(
      [](const ReceivedMessage& m) {
        return m.topic == "local/devid/A7/notify/boot/reply" && m.payload.find("6ba7b810") != std::string::npos;
      },
      1, 60s);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_TRUE(service_->running());
  // The object content was stored as its compact JSON text.
  EXPECT_EQ(column("A7", "fib"), R"({"a":[1,2,{"b":null}]})");
}

}  // namespace
}  // namespace tarnvale::testing
