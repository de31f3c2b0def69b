#pragma once
// Syntax check of a whole JSON text, done before anything is decoded so that
// a syntax error anywhere wins over every other error.
#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace tarnvale::protocol {

// Deepest nesting of objects and arrays accepted; deeper input is an error,
// not a deep recursion.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// One JSON value (RFC 8259) with optional white space around it. Bytes that
// are not valid UTF-8 are allowed inside strings (the reader replaces them).
// Iterative: the input's nesting never reaches the call stack.
MaybeError checkJson(std::string_view text);

}  // namespace tarnvale::protocol
