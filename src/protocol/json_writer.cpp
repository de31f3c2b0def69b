#include "protocol/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "protocol/utf8.h"

namespace tarnvale::protocol {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII other than '"', '\\', '<', '>'
// and '&'.
bool isPlain(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

MaybeError appendDouble(std::string& out, double value) {
  if (std::isnan(value)) return Error("json: unsupported value: NaN");
  if (std::isinf(value)) return Error(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const double magnitude = std::fabs(value);
  const bool exponentForm = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[128];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 exponentForm ? std::chars_format::scientific : std::chars_format::fixed)
                       .ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // A one-digit negative exponent is written without its leading zero: 1e-7.
  if (exponentForm && text.size() >= 4 && text.substr(text.size() - 4, 3) == "e-0") {
    out.append(text.substr(0, text.size() - 2));
    out += text.back();
  } else {
    out.append(text);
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
      default:
        out += "\\u00";
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 0x0F];
    }
    ++i;
  }
  out += '"';
}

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
      if (frame.next != frame.node->cbegin()) out += ',';
      if (frame.node->is_object()) {
        appendJsonString(out, frame.next.key());
        out += ':';
      }
      current = &*frame.next;
      ++frame.next;
      break;
    }
    if (!current) return std::nullopt;
  }
}

}  // namespace tarnvale::protocol
