/*
 * Turns text and generic JSON values into compact JSON appended to a caller's string. The value
 * writer walks containers with its own stack and hands each leaf to the scalar writer, which
 * passes strings to the string writer and floating-point numbers to the double writer. Member keys
 * go through the same string writer, so keys and values are escaped alike. Output is appended as
 * the walk proceeds, so an error leaves what was written before it.
 */
#include "protocol/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace tarnvale::protocol {
namespace {

// Bytes written as they are: printable ASCII other than '"', '\\', '<', '>'
// and '&'.
bool isPlain(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Takes the shortest digits and the exponent from std::to_chars, then lays them out again in
// exponent or plain form. NaN and infinities are refused before anything is appended.
MaybeError appendDouble(std::string& out, double value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN");
  if (std::isinf(value)) return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back as the same double, as d.ddde±XX.
  char buffer[64];
  // The longest shortest-form double, such as -1.7976931348623157e+308, has 24 characters, so the
  // buffer cannot run out and the error code is not looked at.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  int exponent = 0;
  // std::from_chars accepts a leading minus but no plus, so a '+' is stepped over.
  const std::string_view exponentText = scientific.substr(e + (scientific[e + 1] == '+' ? 2 : 1));
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, since it is below 1e-6 too; it comes out as 0, or -0
  // when the sign bit is set.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Exponent form, without a leading zero in the exponent: 1e-7, 1e+21.
    out.append(mantissa);
    fmt::format_to(std::back_inserter(out), "e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return std::nullopt;
  }
  // Plain form: the same digits, padded with zeros where needed.
  std::string digits(mantissa.substr(0, 1));
  // Drops the point at index 1: 1.25 becomes 125.
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  // 0.00125 arrives as 1.25e-03: exponent -3 gives two zeros after "0.", then 125.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    // 1500 arrives as 1.5e+03: digits 15 need 3 + 1 - 2 = 2 zeros behind them.
    out += digits;
    out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // 123.45 arrives as 1.2345e+02: the first 2 + 1 digits go before the point, the rest after it.
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
  }
  return std::nullopt;
}

MaybeError appendScalar(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += "null"; return std::nullopt;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return std::nullopt;
    case nlohmann::json::value_t::string:
      appendJsonString(out, value.get_ref<const std::string&>());
      return std::nullopt;
    case nlohmann::json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return std::nullopt;
    case nlohmann::json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return std::nullopt;
    case nlohmann::json::value_t::number_float: return appendDouble(out, value.get<double>());
    // Objects and arrays are opened by appendJsonValue and do not get here; binary values do.
    default: return Error(fmt::format("json: unsupported type: {}", value.type_name()));
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && isPlain(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text.substr(start, i - start));
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const std::size_t length = utf8SequenceLength(text.substr(i));
      // Zero means no valid sequence starts here. Only one byte is then skipped, so the following
      // byte is judged afresh and may start a valid sequence.
      if (length == 0) {
        out.append(kReplacementCharacter);
        ++i;
      } else if (length == 3 && b == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += "\\u00"; appendLowerHex(out, b);
    }
    ++i;
  }
  out += '"';
}

// Each round writes one scalar or opens one container, then looks for the next value. The frames
// point into `value`, which must stay unchanged meanwhile.
MaybeError appendJsonValue(std::string& out, const nlohmann::json& value) {
  // Open containers with the position of their next member, innermost last.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> open;
  const nlohmann::json* current = &value;
  while (true) {
    if (current->is_object() || current->is_array()) {
      out += current->is_object() ? '{' : '[';
      open.push_back({current, current->cbegin()});
    } else if (auto err = appendScalar(out, *current)) {
      return err;
    }
    // Find the next value to write, closing finished containers.
    current = nullptr;
    while (!open.empty()) {
      Frame& frame = open.back();
      if (frame.next == frame.node->cend()) {
        out += frame.node->is_object() ? '}' : ']';
        open.pop_back();
        continue;
      }
      // The position is still at the beginning only before the first member, so the comma goes
      // between members and not ahead of them.
      if (frame.next != frame.node->cbegin()) out += ',';
      if (frame.node->is_object()) {
        appendJsonString(out, frame.next.key());
        out += ':';
      }
      current = &*frame.next;
      // Advance before leaving: the walk resumes at the sibling once this child is done, and the
      // next push_back may move the frames and invalidate the reference.
      ++frame.next;
      break;
    }
    if (!current) return std::nullopt;
  }
}

}  // namespace tarnvale::protocol
