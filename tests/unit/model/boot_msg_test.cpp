/*
 * Checks that BootMsg::Scan fills fields by column name, whatever their order, skips unknown
 * columns and reads null as empty text.
 */
#include "model/boot_msg.h"

#include <gtest/gtest.h>

namespace tarnvale::model {
namespace {

using Kind = db::Value::Kind;

TEST(BootMsg, ScanFillsByNameAndIgnoresOthers) {
  BootMsg m;
  ASSERT_FALSE(m.Scan({{"extra", {Kind::Integer, "1"}},
                       {"dev_id", {Kind::Text, "D"}},
                       {"uuid", {Kind::Null, ""}},
                       {"updated_at", {Kind::Time, "2024-01-02 03:04:05.006"}}}));
  EXPECT_EQ(m.DevId, "D");
  EXPECT_EQ(m.Uuid, "");
  // Comparing with the parser's own result keeps the test independent of the local time zone.
  EXPECT_EQ(m.UpdatedAt, db::parseLocalDateTime("2024-01-02 03:04:05.006").value);
}

}  // namespace
}  // namespace tarnvale::model
