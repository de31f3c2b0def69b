#pragma once
// One row of `boot_msgs`: the UUID a device sent with its latest boot.
#include <array>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/datetime.h"
#include "db/value.h"

namespace tarnvale::model {

struct BootMsg {
  std::string DevId;        // dev_id
  std::string Uuid;         // uuid: 32 lowercase hexadecimal digits
  db::TimePoint UpdatedAt;  // updated_at: stamped on every insert and update

  // Fills the fields whose columns the row holds; other columns are ignored.
  MaybeError Scan(const db::Row& row);

  // Every column the record is read from and written to, in field order.
  static constexpr std::array<std::string_view, 3> Columns() { return {"dev_id", "uuid", "updated_at"}; }

  // Write hooks: both stamp UpdatedAt with `now`.
  void BeforeCreate(db::TimePoint now);
  void BeforeUpdate(db::TimePoint now);
};

}  // namespace tarnvale::model
