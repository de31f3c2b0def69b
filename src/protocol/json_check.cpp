/*
 * Walks the text once from left to right and returns the first syntax error met, or nothing when
 * exactly one value fills it. run() alternates between starting a value and deciding what may
 * follow one, with the open containers on stack_ instead of in recursive calls. The scan functions
 * take over at a string, number or literal and, on success, leave pos_ just past it. Nothing is
 * decoded or stored on the way.
 */
#include "protocol/json_check.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"
#include "logging/go_quote.h"

namespace tarnvale::protocol {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as a quoted character for error texts: 'x', '\x00', 'é'.
std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string text;
  // The byte is taken as a code point, not as part of a UTF-8 sequence: 0xE9 is shown as é even
  // when it begins a longer character.
  appendUtf8(text, c);
  std::string quoted = logging::goQuote(text);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

// Holds only a view, so the text must outlive the checker. One object serves one run, since pos_
// is never reset.
class Checker {
 public:
  explicit Checker(std::string_view text) : in_(text) {}

  MaybeError run() {
    bool wantKey = false;  // inside an object, after '{' or ','
    while (true) {
      skipSpace();
      if (wantKey) {
        if (atEnd()) return unexpectedEnd();
        if (in_[pos_] != '"') return invalid("looking for beginning of object key string");
        if (auto err = scanString()) return err;
        skipSpace();
        if (atEnd()) return unexpectedEnd();
        if (in_[pos_] != ':') return invalid("after object key");
        ++pos_;
        skipSpace();
        wantKey = false;
      }
      // A value starts here.
      if (atEnd()) return unexpectedEnd();
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        // Tested before the push, so 10000 open containers pass and the next opening bracket is
        // the error.
        if (stack_.size() >= kMaxJsonDepth) return invalid("exceeded max depth");
        stack_.push_back(c);
        ++pos_;
        skipSpace();
        if (atEnd()) return unexpectedEnd();
        // An empty container is already a finished value and goes on to the closing loop.
        // Otherwise the outer loop starts over at the first key or element.
        if (in_[pos_] == (c == '{' ? '}' : ']')) {
          stack_.pop_back();
          ++pos_;
        } else {
          wantKey = c == '{';
          continue;
        }
      } else if (auto err = scanScalar(c)) {
        return err;
      }
      // After a value: close containers until one continues with ','.
      while (true) {
        skipSpace();
        // With no container open the outermost value has just ended, so anything but white space
        // is an error: "1 2" fails at the 2.
        if (stack_.empty()) {
          if (!atEnd()) return invalid("after top-level value");
          return std::nullopt;
        }
        if (atEnd()) return unexpectedEnd();
        const bool inObject = stack_.back() == '{';
        const char next = in_[pos_];
        if (next == ',') {
          ++pos_;
          // A comma commits to another member or element, which is how trailing commas are caught:
          // "[1,]" fails at the bracket as the beginning of a value, "{"a":1,}" at the brace as
          // the beginning of a key.
          wantKey = inObject;
          break;
        }
        if (next != (inObject ? '}' : ']')) {
          return invalid(inObject ? "after object key:value pair" : "after array element");
        }
        stack_.pop_back();
        ++pos_;
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(in_[pos_])) ++pos_;
  }
  static MaybeError unexpectedEnd() { return Error("unexpected end of JSON input"); }
  // Reads the byte at pos_, so callers rule out the end of input first.
  MaybeError invalid(std::string_view context) const {
    return Error(fmt::format("invalid character {} {}", quoteByte(static_cast<unsigned char>(in_[pos_])), context));
  }

  MaybeError scanScalar(char c) {
    switch (c) {
      case '"': return scanString();
      case 't': return scanLiteral("true");
      case 'f': return scanLiteral("false");
      case 'n': return scanLiteral("null");
      default:
        if (c == '-' || isDigit(c)) return scanNumber();
        return invalid("looking for beginning of value");
    }
  }

  MaybeError scanString() {
    ++pos_;  // opening quote
    while (true) {
      // Plain bytes in bulk.
      while (!atEnd()) {
        const auto b = static_cast<unsigned char>(in_[pos_]);
        // Bytes from 0x80 up pass unexamined; only the closing quote, a backslash or a control
        // character stops the run.
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++pos_;
      }
      if (atEnd()) return unexpectedEnd();
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      // What is left here is a raw control character, which JSON allows in strings only as an
      // escape.
      if (c != '\\') return invalid("in string literal");
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      const char escape = in_[pos_];
      if (escape == 'u') {
        // Stops on the fourth digit, not past it; the shared step at the end of the loop moves
        // over it, as it does for one-letter escapes.
        for (int i = 0; i < 4; ++i) {
          ++pos_;
          if (atEnd()) return unexpectedEnd();
          if (hexDigitValue(in_[pos_]) < 0) return invalid("in \\u hexadecimal character escape");
        }
      } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return invalid("in string escape code");
      }
      ++pos_;
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  MaybeError scanNumber() {
    if (in_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      // Together with the dispatch in scanScalar() this ensures a digit at pos_ below, so
      // skipDigits() takes at least one.
      if (!isDigit(in_[pos_])) return invalid("in numeric literal");
    }
    // A leading zero ends the integer part. In "01" the number is just 0, and run() then reports
    // the 1 as following the top-level value.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      skipDigits();
    }
    if (!atEnd() && in_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(in_[pos_])) return invalid("after decimal point in numeric literal");
      skipDigits();
    }
    if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(in_[pos_])) return invalid("in exponent of numeric literal");
      skipDigits();
    }
    return std::nullopt;
  }
  void skipDigits() {
    while (!atEnd() && isDigit(in_[pos_])) ++pos_;
  }

  MaybeError scanLiteral(std::string_view word) {
    // The first letter matched in scanScalar() already. "nul" ends as unexpected end of input,
    // while "nulx" names the x and the expected l.
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return unexpectedEnd();
      if (in_[pos_] != word[i]) return invalid(fmt::format("in literal {} (expecting {})", word, quoteByte(word[i])));
    }
    return std::nullopt;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<char> stack_;  // '{' or '[' for every open container
};

}  // namespace

MaybeError checkJson(std::string_view text) { return Checker(text).run(); }

}  // namespace tarnvale::protocol
