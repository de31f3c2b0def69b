// A boot's store call in one round trip: the same rows as the lookup followed
// by SaveUuidByDevId, with every kind of device id, and nothing written for
// a device that is not registered.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "store/device_store.h"
#include "store_fixture.h"

namespace tarnvale::testing {
namespace {

constexpr std::array<std::uint8_t, 16> kUuid{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr const char* kUuidHex = "6ba7b8109dad11d180b400c04fd430c8";

TEST_F(StoreTest, BootCallReadsTheDeviceAndStoresItsUuid) {
  struct Case {
    const char* name;
    std::string devId;
    bool registered;
    bool bootRow;  // a boot row exists before
  };
  const Case cases[] = {
      {"registered, booted before", "K-1", true, true},
      {"registered, first boot", "K-2", true, false},
      {"quotes and backslashes", R"(K'3"\x\'; DELETE FROM devices; --)", true, true},
      {"unicode and percent", "K-\xc3\xa9%_4", true, false},
      {"unregistered with an old boot row", "K-5", false, true},
      {"unregistered", "K-6", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = admin().quote(c.devId);
    if (c.registered) insertDevice({{"dev_id", id}, {"apply_from", "'cloud'"}});
    if (c.bootRow) admin().exec("INSERT INTO boot_msgs (dev_id, uuid, updated_at) VALUES (" + id + ", 'old', NOW())");
    const auto devices = admin().scalar("SELECT COUNT(*) FROM devices");

    const auto got = store().GetApplyFromAndSaveUuidByDevId(kUuid, c.devId);
    ASSERT_FALSE(got.error) << got.error->text();
    const auto rows = admin().query("SELECT uuid FROM boot_msgs WHERE dev_id = " + id);
    if (c.registered) {
      EXPECT_EQ(got.value.DevId, c.devId);
      EXPECT_EQ(got.value.ApplyFrom, "cloud");
      ASSERT_EQ(rows.size(), 1U);
      EXPECT_EQ(rows[0][0], kUuidHex);
    } else {
      EXPECT_EQ(got.value.DevId, "");
      ASSERT_EQ(rows.size(), c.bootRow ? 1U : 0U);
      if (c.bootRow) {
        EXPECT_EQ(rows[0][0], "old");
      }
    }
    EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM devices"), devices);
  }
}

// A row without a device id registers no one: the empty id, and an id that
// the column's collation takes as equal to it, read as not registered, and
// no boot row is written or changed, whatever rows exist.
TEST_F(StoreTest, BootCallOnTheEmptyDeviceIdWritesNothing) {
  insertDevice({{"dev_id", "''"}, {"apply_from", "'cloud'"}});
  struct Case {
    const char* name;
    std::string devId;
    bool oldBootRow;
  };
  const Case cases[] = {
      {"empty id, no boot row", "", false},
      {"empty id with a boot row", "", true},
      {"a space, which the collation pads to the empty id", " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    admin().exec("DELETE FROM boot_msgs");
    if (c.oldBootRow) admin().exec("INSERT INTO boot_msgs (dev_id, uuid, updated_at) VALUES ('', 'old', NOW())");
    const auto got = store().GetApplyFromAndSaveUuidByDevId(kUuid, c.devId);
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(got.value.DevId, "");
    const auto rows = admin().query("SELECT uuid FROM boot_msgs");
    ASSERT_EQ(rows.size(), c.oldBootRow ? 1U : 0U);
    if (c.oldBootRow) {
      EXPECT_EQ(rows[0][0], "old");
    }
  }
}

// The same boot twice within one second changes no row the second time: it
// still keeps exactly one boot row.
TEST_F(StoreTest, BootCallRepeatedKeepsOneRow) {
  insertDevice({{"dev_id", "'K-7'"}, {"apply_from", "'local'"}});
  for (int i = 0; i < 3; ++i) {
    const auto got = store().GetApplyFromAndSaveUuidByDevId(kUuid, "K-7");
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(got.value.ApplyFrom, "local");
  }
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM boot_msgs WHERE dev_id = 'K-7'"), "1");
}

}  // namespace
}  // namespace tarnvale::testing
