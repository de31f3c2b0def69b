#pragma once
// One device row read by its exact id, with the record's read hook run.
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/connection.h"
#include "model/device.h"

namespace tarnvale::store {

// The first row `sql` finds for `devId` (the id bound twice, as exactId
// takes it); Error::NotFound() when there is none.
Result<model::Device> readDeviceRow(db::Connection& conn, std::string_view sql, const std::string& devId);

}  // namespace tarnvale::store
