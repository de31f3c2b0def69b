#pragma once
// One row of `boot_msgs`: the UUID a device sent with its latest boot.
#include <string>

#include "common/error.h"
#include "db/datetime.h"
#include "db/value.h"

namespace tarnvale::model {

inline constexpr std::string_view kBootMsgsTable = "boot_msgs";

struct BootMsg {
  std::string DevId;        // dev_id
  std::string Uuid;         // uuid: 32 lowercase hexadecimal digits
  db::TimePoint UpdatedAt;  // updated_at: stamped on every insert and update

  // Fills the fields whose columns the row holds; other columns are ignored.
  MaybeError Scan(const db::Row& row);

  // Write hooks: both stamp UpdatedAt with the current time.
  void BeforeCreate();
  void BeforeUpdate();
};

}  // namespace tarnvale::model
