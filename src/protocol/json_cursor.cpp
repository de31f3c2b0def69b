#include "protocol/json_cursor.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace tarnvale::protocol {
namespace {

bool isSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

// The four digits of a "\uXXXX" escape starting at `p`, checked before.
char32_t readHex4(const char* p) {
  char32_t r = 0;
  for (int i = 0; i < 4; ++i) r = r << 4 | static_cast<char32_t>(hexDigitValue(p[i]));
  return r;
}

locale_t cLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::string_view kindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Object: return "object";
    case JsonKind::Array: return "array";
    case JsonKind::String: return "string";
    case JsonKind::Number: return "number";
    case JsonKind::True:
    case JsonKind::False: return "bool";
    case JsonKind::Null: return "null";
  }
  return "value";
}

void JsonCursor::skipSpace() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

JsonKind JsonCursor::peek() {
  skipSpace();
  switch (in_[pos_]) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't': return JsonKind::True;
    case 'f': return JsonKind::False;
    case 'n': return JsonKind::Null;
    default: return JsonKind::Number;
  }
}

void JsonCursor::enter() {
  skipSpace();
  ++pos_;
}

bool JsonCursor::next() {
  skipSpace();
  const char c = in_[pos_];
  if (c == ',') {
    ++pos_;
    return true;
  }
  if (c == '}' || c == ']') {
    ++pos_;
    return false;
  }
  return true;  // the first member or element
}

void JsonCursor::readKey(std::string& key) {
  readString(key);
  skipSpace();
  ++pos_;  // ':'
}

void JsonCursor::readString(std::string& out) {
  out.clear();
  skipSpace();
  ++pos_;  // opening quote
  while (true) {
    // Printable ASCII in bulk.
    std::size_t run = pos_;
    while (run < in_.size()) {
      const auto b = static_cast<unsigned char>(in_[run]);
      if (b == '"' || b == '\\' || b >= 0x80) break;
      ++run;
    }
    out.append(in_.substr(pos_, run - pos_));
    pos_ = run;
    const auto b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      ++pos_;
      return;
    }
    if (b >= 0x80) {
      const std::size_t length = utf8SequenceLength(in_.substr(pos_));
      if (length == 0) {
        out.append(kReplacementCharacter);
        ++pos_;
      } else {
        out.append(in_.substr(pos_, length));
        pos_ += length;
      }
      continue;
    }
    // An escape.
    const char escape = in_[pos_ + 1];
    pos_ += 2;
    switch (escape) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t rune = readHex4(in_.data() + pos_);
        pos_ += 4;
        if (isSurrogate(rune)) {
          // Only a high surrogate directly followed by an escaped low one
          // makes a character; anything else is U+FFFD.
          const bool pairFollows = rune <= 0xDBFF && pos_ + 6 <= in_.size() && in_[pos_] == '\\' &&
                                   in_[pos_ + 1] == 'u' && readHex4(in_.data() + pos_ + 2) >= 0xDC00 &&
                                   readHex4(in_.data() + pos_ + 2) <= 0xDFFF;
          if (pairFollows) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (readHex4(in_.data() + pos_ + 2) - 0xDC00);
            pos_ += 6;
          } else {
            rune = 0xFFFD;
          }
        }
        appendUtf8(out, rune);
        break;
      }
      default: out += escape; break;  // '"', '\\' and '/'
    }
  }
}

std::string_view JsonCursor::readNumber() {
  skipSpace();
  const std::size_t start = pos_;
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
    ++pos_;
  }
  return in_.substr(start, pos_ - start);
}

void JsonCursor::readLiteral() {
  skipSpace();
  pos_ += in_[pos_] == 'f' ? 5 : 4;
}

void JsonCursor::skipValue() {
  skipSpace();
  std::size_t depth = 0;
  do {
    const char c = in_[pos_];
    if (c == '"') {
      // To the closing quote, stepping over escaped characters.
      ++pos_;
      while (in_[pos_] != '"') pos_ += in_[pos_] == '\\' ? 2 : 1;
      ++pos_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (depth == 0) {
      // A scalar on its own: a number or a literal.
      if (c == 't' || c == 'f' || c == 'n') {
        readLiteral();
      } else {
        readNumber();
      }
    } else {
      ++pos_;  // separators, white space and scalar bytes inside a container
    }
  } while (depth > 0);
}

JsonCursor::Value JsonCursor::readValue() {
  Value result;
  // Open containers, innermost last. Children are only ever added to the
  // innermost one, so these pointers stay valid while it is open.
  std::vector<nlohmann::json*> open;
  std::string key;
  std::string text;
  // Where the next value goes: the root, the end of an array, or the member
  // of an object named by the key just read.
  const auto place = [&](nlohmann::json&& value) -> nlohmann::json* {
    if (open.empty()) {
      result.value = std::move(value);
      return &result.value;
    }
    nlohmann::json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    nlohmann::json& member = parent[key];
    member = std::move(value);
    return &member;
  };
  do {
    if (!open.empty()) {
      if (!next()) {
        open.pop_back();
        continue;
      }
      if (open.back()->is_object()) readKey(key);
    }
    switch (peek()) {
      case JsonKind::Object:
        enter();
        open.push_back(place(nlohmann::json::object()));
        break;
      case JsonKind::Array:
        enter();
        open.push_back(place(nlohmann::json::array()));
        break;
      case JsonKind::String:
        readString(text);
        place(text);
        break;
      case JsonKind::Number: {
        const std::string_view number = readNumber();
        const std::optional<double> converted = numberToDouble(number);
        if (!converted && result.outOfRange.empty()) result.outOfRange = number;
        place(converted ? nlohmann::json(*converted) : nlohmann::json());
        break;
      }
      case JsonKind::True:
      case JsonKind::False:
      case JsonKind::Null: {
        const char first = in_[pos_];
        readLiteral();
        place(first == 'n' ? nlohmann::json() : nlohmann::json(first == 't'));
        break;
      }
    }
  } while (!open.empty());
  return result;
}

std::optional<double> numberToDouble(std::string_view number) {
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc() && end == number.data() + number.size()) return value;
  // Out of range one way or the other: the C library (in the "C" locale, for
  // the decimal point) tells overflow (infinity) from underflow (zero).
  const std::string terminated(number);
  value = ::strtod_l(terminated.c_str(), nullptr, cLocale());
  if (std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace tarnvale::protocol
