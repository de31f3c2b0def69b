/*
 * Turns text into a double-quoted, escaped string. goQuote walks the input one character at a
 * time: decodeRune tells how many bytes the character takes and whether they are valid UTF-8, and
 * isPrintable decides between copying and escaping. Bad input moves on by a single byte, so the
 * loop ends and each bad byte shows up in the result.
 */
#include "logging/go_quote.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <utility>

namespace tarnvale::logging {

// `text` must not be empty, as its first byte is read unchecked. A failure gives U+FFFD with
// length 1; only the flag tells it from a real U+FFFD, which has length 3.
DecodedRune decodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  // C0 and C1 could start only overlong forms of ASCII, so they fall through to invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, rune = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, rune = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (text.size() < length) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
  // below the minimum 0x800.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0xFFFD, 1, false};
  return {rune, length, true};
}

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Ranges of control, format, separator (other than the ASCII space),
  // surrogate, private-use and non-character code points.
  static constexpr std::array<std::pair<char32_t, char32_t>, 24> kNotPrintable{{
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
  }};
  // Both ends of a range are inclusive. The table is not fully sorted, so a binary search would
  // miss entries.
  for (const auto& [low, high] : kNotPrintable) {
    if (r >= low && r <= high) return false;
  }
  return true;
}

std::string goQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  auto it = std::back_inserter(out);
  while (!text.empty()) {
    const DecodedRune d = decodeRune(text);
    if (!d.valid) {
      fmt::format_to(it, "\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (isPrintable(d.rune)) {
      out.append(text.substr(0, d.length));
    } else {
      switch (d.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (d.rune < 0x20 || d.rune == 0x7F) {
            fmt::format_to(it, "\\x{:02x}", static_cast<unsigned>(d.rune));
          } else if (d.rune < 0x10000) {
            fmt::format_to(it, "\\u{:04x}", static_cast<unsigned>(d.rune));
          } else {
            fmt::format_to(it, "\\U{:08x}", static_cast<unsigned>(d.rune));
          }
      }
    }
    text.remove_prefix(d.length);
  }
  out.push_back('"');
  return out;
}

}  // namespace tarnvale::logging
