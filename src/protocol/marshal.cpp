/*
 * Encodes outgoing records by hand, field by field, so that the key order is fixed. The shared
 * header writer leaves the text open right after "data":, and each record's encoder must then
 * write the payload and the closing brace. Strings and generic values go through the JSON writer,
 * whose errors are passed on.
 */
#include "protocol/marshal.h"

#include <fmt/format.h>

#include <iterator>

#include "protocol/json_writer.h"

namespace tarnvale::protocol {
namespace {

void appendHead(std::string& out, const Phead& head) {
  out += "{\"uuid\":";
  appendJsonString(out, head.Uuid.toString());
  fmt::format_to(std::back_inserter(out), ",\"timestamp\":{},\"role\":", head.Timestamp);
  appendJsonString(out, head.Role);
  out += ",\"cmd\":";
  appendJsonString(out, head.Cmd);
  out += ",\"data\":";
}

}  // namespace

Result<std::string> Marshal(const PNbootReply& record) {
  Result<std::string> result;
  std::string& out = result.value;
  appendHead(out, record);
  if (record.Data) {
    // Doubled braces are fmt's escape for literal ones: code 0 gives {"code":0}.
    fmt::format_to(std::back_inserter(out), "{{\"code\":{}}}", record.Data->Code);
  } else {
    out += "null";
  }
  out += '}';
  return result;
}

Result<std::string> Marshal(const PCconfigUpdate& record) {
  Result<std::string> result;
  std::string& out = result.value;
  appendHead(out, record);
  if (!record.Data) {
    out += "null}";
    return result;
  }
  out += "{\"configs\":";
  const auto& configs = record.Data->Configs;
  // An empty list writes null and skips the loop, which otherwise writes both brackets itself,
  // with its first and last element.
  if (configs.empty()) out += "null";
  for (std::size_t i = 0; i < configs.size(); ++i) {
    out += i == 0 ? "[{\"name\":" : ",{\"name\":";
    appendJsonString(out, configs[i].Name);
    out += ",\"content\":";
    // The partial text is dropped, so a failed result carries an empty string.
    if (auto err = appendJsonValue(out, configs[i].Content)) return {std::string(), std::move(err)};
    out += '}';
    if (i + 1 == configs.size()) out += ']';
  }
  // Closes the payload, then the record.
  out += "}}";
  return result;
}

Result<std::string> Marshal(std::string_view text) {
  Result<std::string> result;
  appendJsonString(result.value, text);
  return result;
}

Result<std::string> MarshalValue(const nlohmann::json& value) {
  Result<std::string> result;
  if (auto err = appendJsonValue(result.value, value)) return {std::string(), std::move(err)};
  return result;
}

}  // namespace tarnvale::protocol
