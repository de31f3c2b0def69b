#pragma once
// A column value as the server sent it, independent of the client library,
// so that records can fill themselves from a row by column name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::db {

struct Value {
  // What the server declared the column to be; decides how a record may
  // read it (a document field accepts only Text and Bytes).
  enum class Kind { Null, Text, Bytes, Integer, Real, Decimal, Time, Other };

  Kind kind = Kind::Null;
  std::string data;  // the value rendered as text by the client library

  bool isNull() const { return kind == Kind::Null; }
};

struct Column {
  std::string name;
  Value value;
};

using Row = std::vector<Column>;

// A statement parameter: text, or SQL NULL when empty.
using Param = std::optional<std::string>;

std::string_view kindName(Value::Kind kind);

}  // namespace tarnvale::db
