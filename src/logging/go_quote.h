#pragma once
// The "%q" directive: text in double quotes with Go-style escapes.
#include <string>
#include <string_view>

namespace tarnvale::logging {

// '"' and '\\' get a backslash; \a \b \f \n \r \t \v; other control bytes and
// bytes that are not valid UTF-8 as \xHH; other non-printable characters as
// \uHHHH (\UHHHHHHHH above U+FFFF); printable characters unchanged.
std::string goQuote(std::string_view text);

// Whether a code point counts as printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool isPrintable(char32_t rune);

}  // namespace tarnvale::logging
