/*
 * Maps a column's kind to a fixed word; the views point at string literals, so they stay valid.
 */
#include "db/value.h"

namespace tarnvale::db {

std::string_view kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Text: return "text";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Real: return "real";
    case Value::Kind::Decimal: return "decimal";
    case Value::Kind::Time: return "time";
    case Value::Kind::Other: return "other";
  }
  // Reached only by a value outside the enumerators.
  return "other";
}

}  // namespace tarnvale::db
