// The tally of incoming QoS 2 messages the client library holds, read from
// the library's debug lines.
#include "mqtt/held_by_library.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tarnvale::mqtt {
namespace {

TEST(HeldByLibrary, ReadsReceivedQos2Publishes) {
  struct Case {
    std::string_view line;
    std::optional<HeldPublish> publish;
  };
  const Case cases[] = {
      {"Client tarnvale received PUBLISH (d0, q2, r0, m7, 'local/devid/A7/notify/boot', ... (3145728 bytes))",
       HeldPublish{7, 3145728}},
      {"Client (null) received PUBLISH (d1, q2, r1, m65535, 't', ... (0 bytes))", HeldPublish{65535, 0}},
      // The topic may hold what the line's own fields look like.
      {"Client x received PUBLISH (d0, q2, r0, m3, 'a (9 bytes)) ', ... (12 bytes))", HeldPublish{3, 12}},
      {"Client x received PUBLISH (d0, q1, r0, m3, 't', ... (12 bytes))", std::nullopt},  // QoS 1: handed over at once
      {"Client x received PUBLISH (d0, q0, r0, m0, 't', ... (12 bytes))", std::nullopt},
      {"Client x received PUBREL (Mid: 3)", std::nullopt},
      {"Client x sending PUBLISH (d0, q2, r0, m3, 't', ... (12 bytes))", std::nullopt},
      {"Client x received PUBLISH (d0, q2, r0, m3, 't', ... (12 bytes)", std::nullopt},
      {"Client x received PUBLISH (d0, q2, r0, mx, 't', ... (12 bytes))", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = receivedQos2Publish(c.line);
    ASSERT_EQ(got.has_value(), c.publish.has_value());
    if (!got) continue;
    EXPECT_EQ(got->mid, c.publish->mid);
    EXPECT_EQ(got->bytes, c.publish->bytes);
  }
}

TEST(HeldByLibrary, HeldFromThePublishUntilItIsHandedOver) {
  HeldByLibrary held;
  held.logged("Client t received PUBLISH (d0, q2, r0, m1, 'a', ... (100 bytes))");
  held.logged("Client t received PUBLISH (d0, q2, r0, m2, 'a', ... (50 bytes))");
  held.logged("Client t received PUBLISH (d0, q1, r0, m3, 'a', ... (70 bytes))");
  EXPECT_EQ(held.bytes(), 150U);
  // Sent again with the same id: counted once.
  held.logged("Client t received PUBLISH (d1, q2, r0, m2, 'a', ... (50 bytes))");
  EXPECT_EQ(held.bytes(), 150U);
  held.delivered(1);
  EXPECT_EQ(held.bytes(), 50U);
  held.delivered(3);  // a QoS 1 message was never held
  held.delivered(1);  // nor is one handed over twice
  EXPECT_EQ(held.bytes(), 50U);
  held.clear();
  EXPECT_EQ(held.bytes(), 0U);
}

}  // namespace
}  // namespace tarnvale::mqtt
