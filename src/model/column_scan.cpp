/*
 * Converts single column values into record fields. On an error the output keeps its earlier
 * value, because it is assigned only once the value has been accepted.
 */
#include "model/column_scan.h"

#include <fmt/format.h>

#include <charconv>

namespace tarnvale::model {

MaybeError scanText(const db::Value& value, std::string& out) {
  if (value.isNull()) {
    out.clear();
  } else {
    out = value.data;
  }
  return std::nullopt;
}

MaybeError scanUint64(const db::Value& value, std::uint64_t& out) {
  if (value.isNull()) {
    out = 0;
    return std::nullopt;
  }
  std::uint64_t parsed = 0;
  const char* first = value.data.data();
  const char* last = first + value.data.size();
  // from_chars stops at the first character it cannot use, so the end is checked too: "12x" parses
  // as 12 but is refused. A minus sign or a number beyond 64 bits sets ec.
  const auto [end, ec] = std::from_chars(first, last, parsed);
  if (value.kind != db::Value::Kind::Integer || ec != std::errc() || end != last) {
    return Error(fmt::format("cannot read {} value {:?} as an unsigned integer", db::kindName(value.kind), value.data));
  }
  out = parsed;
  return std::nullopt;
}

MaybeError scanTime(const db::Value& value, db::TimePoint& out) {
  if (value.isNull()) {
    out = {};
    return std::nullopt;
  }
  if (value.kind != db::Value::Kind::Time && value.kind != db::Value::Kind::Text) {
    return Error(fmt::format("cannot read a {} value as a time", db::kindName(value.kind)));
  }
  auto parsed = db::parseLocalDateTime(value.data);
  if (parsed.error) return parsed.error;
  out = parsed.value;
  return std::nullopt;
}

}  // namespace tarnvale::model
