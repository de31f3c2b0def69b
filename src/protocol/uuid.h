#pragma once
// A device's boot identity: 16 bytes, written on the wire in canonical
// lowercase 8-4-4-4-12 text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnvale::protocol {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const Uuid&) const = default;
  // Canonical form: 36 characters, lowercase, byte 0 first.
  std::string toString() const;
};

// Accepts, chosen by length: 32 bare hexadecimal digits, the canonical form
// (36), braced (38), "urn:uuid:" + bare (41) or + canonical (45). Digits may
// be in either case; version and variant bits are not checked. Error texts
// carry the whole text received.
Result<Uuid> parseUuid(std::string_view text);

// The boot table's stored text (32 lowercase digits) back to a UUID. Never
// fails: decoding stops silently at the first pair that is not two
// hexadecimal digits, and the rest stays zero.
Uuid convert2Uuid(std::string_view text);

}  // namespace tarnvale::protocol
