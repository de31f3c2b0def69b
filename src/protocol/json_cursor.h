#pragma once
// Reads a JSON text that checkJson has accepted, value by value. It relies
// on that check and does not look for syntax errors again.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::protocol {

enum class JsonKind { Object, Array, String, Number, True, False, Null };

// "object", "array", "string", "number", "bool" or "null".
std::string_view kindName(JsonKind kind);

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : in_(text) {}

  // Kind of the value that starts at the cursor.
  JsonKind peek();

  // Consumes the '{' or '[' of the value at the cursor.
  void enter();
  // Inside an object or array: true when another member or element follows
  // (its separator consumed), false at the end (the closing bracket consumed).
  bool next();
  // Inside an object, at a member: the key, decoded, and the ':' after it.
  void readKey(std::string& key);

  // The string at the cursor, decoded into `out` (replaced): escapes
  // resolved, each byte that is not valid UTF-8 and each unpaired surrogate
  // escape becomes U+FFFD.
  void readString(std::string& out);
  // The number at the cursor as written.
  std::string_view readNumber();
  // Consumes true, false or null.
  void readLiteral();
  // Consumes the value at the cursor, of any size and depth, without building
  // it.
  void skipValue();

  // Builds the value at the cursor as a generic value, numbers as doubles.
  // Iterative, so depth costs no stack.
  struct Value {
    nlohmann::json value;
    std::string_view outOfRange;  // the first number beyond the double range, or empty
  };
  Value readValue();

 private:
  void skipSpace();

  std::string_view in_;
  std::size_t pos_ = 0;
};

// A JSON number as a double: nothing on overflow; underflow gives zero.
std::optional<double> numberToDouble(std::string_view number);

}  // namespace tarnvale::protocol
