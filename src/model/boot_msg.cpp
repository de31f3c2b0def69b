/*
 * Reads a boot_msgs row into its record and stamps the record's time before writes. Scan stops at
 * the first column that fails and names it in the error; fields filled before that keep their new
 * values.
 */
#include "model/boot_msg.h"

#include <fmt/format.h>

#include <chrono>

#include "model/column_scan.h"

namespace tarnvale::model {

MaybeError BootMsg::Scan(const db::Row& row) {
  for (const auto& col : row) {
    MaybeError err;
    if (col.name == "dev_id") {
      err = scanText(col.value, DevId);
    } else if (col.name == "uuid") {
      err = scanText(col.value, Uuid);
    } else if (col.name == "updated_at") {
      err = scanTime(col.value, UpdatedAt);
    }
    if (err) return Error(fmt::format("column {}: {}", col.name, err->text()));
  }
  return std::nullopt;
}

void BootMsg::BeforeCreate(db::TimePoint now) { UpdatedAt = now; }
void BootMsg::BeforeUpdate(db::TimePoint now) { UpdatedAt = now; }

}  // namespace tarnvale::model
