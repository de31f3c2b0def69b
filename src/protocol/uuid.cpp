#include "protocol/uuid.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/utf8.h"
#include "logging/go_quote.h"

namespace tarnvale::protocol {
namespace {
constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Positions of the dashes in the canonical form.
constexpr std::array<std::size_t, 4> kDashes{8, 13, 18, 23};

// The hexadecimal decoder's error for a byte that is not a digit, naming the
// byte as a code point: "encoding/hex: invalid byte: U+0067 'g'".
Error invalidHexByte(unsigned char byte) {
  // The byte is named as the code point of the same number, with the
  // character itself when it is printable.
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", byte);
  if (logging::isPrintable(byte)) {
    text += " '";
    appendUtf8(text, byte);
    text += "'";
  }
  return Error(std::move(text));
}

// Decodes an even number of hexadecimal digits into `out`; the first byte
// that is not a digit is the error.
MaybeError decodeHex(std::string_view digits, std::uint8_t* out) {
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = hexDigitValue(digits[i]);
    if (high < 0) return invalidHexByte(static_cast<unsigned char>(digits[i]));
    const int low = hexDigitValue(digits[i + 1]);
    if (low < 0) return invalidHexByte(static_cast<unsigned char>(digits[i + 1]));
    *out++ = static_cast<std::uint8_t>(high << 4 | low);
  }
  return std::nullopt;
}

// 36 characters with dashes at 8, 13, 18 and 23; `whole` is what the error
// text names and `formatError` the text used when a dash is missing.
Result<Uuid> parseCanonical(std::string_view text, std::string_view whole, std::string_view formatError) {
  Result<Uuid> result;
  for (const std::size_t dash : kDashes) {
    if (text[dash] != '-') {
      result.error = Error(fmt::format("{}{}", formatError, whole));
      return result;
    }
  }
  // Groups of 8, 4, 4, 4 and 12 digits between the dashes.
  std::size_t start = 0;
  std::uint8_t* out = result.value.bytes.data();
  for (std::size_t end : {std::size_t{8}, std::size_t{13}, std::size_t{18}, std::size_t{23}, std::size_t{36}}) {
    if (auto err = decodeHex(text.substr(start, end - start), out)) {
      result.error = std::move(err);
      return result;
    }
    out += (end - start) / 2;
    start = end + 1;
  }
  return result;
}

Result<Uuid> parseBare(std::string_view text) {
  Result<Uuid> result;
  result.error = decodeHex(text, result.value.bytes.data());
  return result;
}

Result<Uuid> failure(std::string_view prefix, std::string_view text) {
  return {Uuid{}, Error(fmt::format("{}{}", prefix, text))};
}
}  // namespace

std::string Uuid::toString() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    appendLowerHex(text, bytes[i]);
  }
  return text;
}

Result<Uuid> parseUuid(std::string_view text) {
  constexpr std::string_view kFormat = "uuid: incorrect UUID format ";
  constexpr std::string_view kUrnFormat = "uuid: incorrect UUID format: ";
  switch (text.size()) {
    case 32: return parseBare(text);
    case 36: return parseCanonical(text, text, kFormat);
    case 38:
      if (text.front() != '{' || text.back() != '}') return failure(kFormat, text);
      return parseCanonical(text.substr(1, 36), text, kFormat);
    case 41:
      if (!text.starts_with(kUrnPrefix)) return failure(kUrnFormat, text);
      return parseBare(text.substr(kUrnPrefix.size()));
    case 45:
      if (!text.starts_with(kUrnPrefix)) return failure(kUrnFormat, text);
      return parseCanonical(text.substr(kUrnPrefix.size()), text, kUrnFormat);
    default: return failure("uuid: incorrect UUID length: ", text);
  }
}

Uuid convert2Uuid(std::string_view text) {
  Uuid uuid;
  for (std::size_t i = 0; i < uuid.bytes.size() && 2 * i + 1 < text.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) break;
    uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return uuid;
}

}  // namespace tarnvale::protocol
