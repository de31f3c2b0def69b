#pragma once
// UTF-8 decoding and encoding: the one decoder behind the log's quoting and
// the JSON reader and writer.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnvale {

// One decoded sequence: the code point and how many bytes it took. An
// invalid sequence (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, a cut-off sequence) decodes as
// U+FFFD taking one byte, so a reader skips one byte at a time.
struct DecodedRune {
  char32_t rune;
  std::size_t length;
  bool valid;
};

// Decodes the sequence at the start of `text`, which must not be empty.
DecodedRune decodeRune(std::string_view text);

// Length (2 to 4) of the valid multi-byte sequence at the start of `text`,
// or 0 when there is none there (ASCII included).
inline std::size_t utf8SequenceLength(std::string_view text) {
  const DecodedRune d = decodeRune(text);
  return d.valid && d.length > 1 ? d.length : 0;
}

// `text` when it fits `limit` bytes; else its first bytes up to `limit`,
// cut where a character begins: the cut steps back over at most three
// continuation bytes (10xxxxxx), the most a character has after its first.
std::string_view utf8Prefix(std::string_view text, std::size_t limit);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogates).
void appendUtf8(std::string& out, char32_t rune);

}  // namespace tarnvale
