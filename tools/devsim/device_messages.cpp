/*
 * Builds the JSON messages a simulated device sends and parses the commands and replies it
 * receives. Outgoing text is put together with fmt: each payload function writes its own "data"
 * value and hands it to one shared envelope function. Incoming bytes go through nlohmann::json,
 * and a message of the wrong shape comes back as nullopt rather than as a parse exception. The
 * functions keep no state between calls.
 */
#include "devsim/device_messages.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "protocol/json_writer.h"

namespace tarnvale::devsim {

namespace {

// The templates below write {} without quotes where this text goes, so the result must include
// them.
std::string jsonText(std::string_view text) {
  std::string out;
  protocol::appendJsonString(out, text);
  return out;
}

std::string envelope(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp, std::string_view cmd,
                     std::string_view data) {
  // `data` is pasted in as is, so it must already be one complete JSON value.
  return fmt::format(R"({{"uuid":"{}","timestamp":{},"role":{},"cmd":{},"data":{}}})", uuid.toString(), timestamp,
                     jsonText(p.role), jsonText(cmd), data);
}

// [{"name":N,"<key>":V},...]
std::string namedList(const std::vector<NamedText>& entries, std::string_view key) {
  std::string out = "[";
  for (const auto& [name, value] : entries) {
    // Longer than the opening bracket means an entry is already there, so a comma is due; an empty
    // list stays "[]".
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"name":{},"{}":{}}})", jsonText(name), key, jsonText(value));
  }
  return out + "]";
}

}  // namespace

std::string bootCommand(const DeviceProfile& p) { return p.role == "aggserv" ? "agg_boot" : "dev_boot"; }

std::string bootPayload(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp) {
  const std::string data =
      fmt::format(R"({{"id":{},"sw_versions":[{{"name":"firmware","version":"2.4.1"}}]}})", jsonText(p.devId));
  return envelope(p, uuid, timestamp, bootCommand(p), data);
}

std::string configReportPayload(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp,
                                const std::vector<NamedText>& documents) {
  // A large report's extra megabyte sits in a field the service skips: it
  // weighs on intake and memory, not on the documents stored.
  const std::string padding = p.largeReports ? fmt::format(R"(,"padding":"{}")", std::string(kLargeReportPadding, 'x')) : "";
  // The padding brings its own leading comma and is empty otherwise, so the object stays valid
  // JSON both ways.
  return envelope(p, uuid, timestamp, "config",
                  fmt::format(R"({{"configs":{}{}}})", namedList(documents, "content"), padding));
}

std::string digestPayload(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp,
                          const std::vector<NamedText>& digests) {
  return envelope(p, uuid, timestamp, "config_md5", fmt::format(R"({{"cfgmd5s":{}}})", namedList(digests, "md5")));
}

std::string modemRevisionPayload(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp,
                                 const std::vector<std::string>& revisions) {
  std::string list = "[";
  for (const auto& r : revisions) {
    if (list.size() > 1) list += ',';
    list += jsonText(r);
  }
  list += "]";
  return envelope(p, uuid, timestamp, "network_modem_revision", fmt::format(R"({{"revisions":{}}})", list));
}

std::optional<BootReply> parseBootReply(std::string_view payload) {
  // With the last argument false, bad JSON gives a discarded value instead of a throw, and
  // is_object() is false for it.
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto uuid = doc.find("uuid");
  const auto data = doc.find("data");
  if (uuid == doc.end() || !uuid->is_string() || data == doc.end() || !data->is_object()) return std::nullopt;
  const auto code = data->find("code");
  if (code == data->end() || !code->is_number_integer()) return std::nullopt;
  auto parsed = protocol::parseUuid(uuid->get<std::string>());
  if (parsed.error) return std::nullopt;
  return BootReply{parsed.value, code->get<std::int64_t>()};
}

std::optional<std::vector<NamedText>> parseConfigUpdate(std::string_view payload) {
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return std::nullopt;
  const auto configs = data->find("configs");
  if (configs == data->end() || !configs->is_array()) return std::nullopt;
  std::vector<NamedText> out;
  for (const auto& c : *configs) {
    // One bad entry voids the whole update, while an empty array gives an empty list and not
    // nullopt. The contains() checks come first because operator[] on a const object requires the
    // key to exist.
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string() || !c.contains("content") ||
        !c["content"].is_string()) {
      return std::nullopt;
    }
    out.emplace_back(c["name"].get<std::string>(), c["content"].get<std::string>());
  }
  return out;
}

std::optional<std::string> parseFilePush(std::string_view payload) {
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_string()) return std::nullopt;
  return doc.get<std::string>();
}

std::string filePushKey(std::string_view topic) {
  constexpr std::string_view kHead = "/cmd/file/", kTail = "/content";
  // The length check keeps the subtraction from wrapping on a topic shorter than the tail.
  if (topic.size() < kTail.size() || topic.substr(topic.size() - kTail.size()) != kTail) return {};
  const auto head = topic.rfind(kHead);
  if (head == std::string_view::npos) return {};
  const auto start = head + kHead.size();
  const auto end = topic.size() - kTail.size();
  // The slash after "file" can serve both head and tail: ".../cmd/file/content" puts end one
  // before start, and the unsigned end - start would wrap. ".../cmd/file//content" has an empty
  // key and stops here too.
  if (end <= start) return {};
  const std::string_view key = topic.substr(start, end - start);
  if (key.find('/') != std::string_view::npos) return {};
  return std::string(key);
}

}  // namespace tarnvale::devsim
