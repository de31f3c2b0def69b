#pragma once
// Reading one column value into a record field of a plain type.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "db/datetime.h"
#include "db/value.h"

namespace tarnvale::model {

// Any value as its text; NULL as empty text.
MaybeError scanText(const db::Value& value, std::string& out);
// An unsigned integer; NULL as 0.
MaybeError scanUint64(const db::Value& value, std::uint64_t& out);
// A local date-time; NULL as the empty time.
MaybeError scanTime(const db::Value& value, db::TimePoint& out);

}  // namespace tarnvale::model
