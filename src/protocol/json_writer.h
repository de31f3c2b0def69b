#pragma once
// JSON output as devices expect it: compact, with the escapes below.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnvale::protocol {

// Appends `text` as a JSON string: '"' and '\\' after a backslash; \n, \r
// and \t; other control characters and '<', '>', '&' as \u00XX (lowercase
// hexadecimal); U+2028 and U+2029 as \u2028 and \u2029; each byte that is not
// valid UTF-8 replaced by U+FFFD; everything else unchanged.
void appendJsonString(std::string& out, std::string_view text);

// Appends a generic value compactly: object members in key order, integers
// as written, doubles in their shortest form (exponent form below 1e-6 and
// from 1e21 on). NaN, infinities and binary values have no JSON form and are
// an error, after which `out` holds a partial text. Iterative, so depth costs
// no stack.
MaybeError appendJsonValue(std::string& out, const nlohmann::json& value);

}  // namespace tarnvale::protocol
