/*
 * Renders registered devices as an aligned table, as JSON for scripts or as a page of fields for
 * one device. Missing values are shown as "-" in the text forms, while the JSON keeps empty
 * strings and uses null for a device that never booted. The single-device page also recomputes
 * document digests to show which stored ones no longer match.
 */
#include "ctl/registry_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "db/datetime.h"
#include "model/documents.h"
#include "protocol/uuid.h"
#include "store/digest.h"

namespace tarnvale::tools {

namespace {

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// A time point at the epoch stands for "not set" and must not be printed as a date in 1970.
std::string timeOrDash(db::TimePoint t) {
  if (t.time_since_epoch().count() == 0) return "-";
  return db::formatLocalDateTime(t);
}

// Capitals and dashes fail this test, so displayBootUuid hands convert2Uuid nothing but 32
// lowercase hexadecimal digits and shows other text quoted.
bool isStoredUuid(const std::string& s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string displayBootUuid(const std::string& stored) {
  if (isStoredUuid(stored)) return protocol::convert2Uuid(stored).toString();
  return fmt::format("\"{}\"", stored);
}

std::string formatDeviceList(const std::vector<DeviceSummary>& devices) {
  std::vector<std::array<std::string, 5>> lines;
  lines.push_back({"DEV_ID", "APPLY_FROM", "AREA", "ROLE", "LAST_BOOT"});
  for (const auto& d : devices) {
    lines.push_back({orDash(d.devId), orDash(d.applyFrom), orDash(d.area), orDash(d.role), orDash(d.lastBoot)});
  }
  std::array<std::size_t, 5> width{};
  for (const auto& l : lines) {
    // The header line is among the lines measured, so a column is at least as wide as its title.
    for (std::size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], l[i].size());
  }
  std::string out;
  for (const auto& l : lines) {
    for (std::size_t i = 0; i < l.size(); ++i) {
      // Padding the last column would only add trailing blanks.
      if (i + 1 == l.size()) {
        out += l[i];
      } else {
        out += fmt::format("{:<{}}  ", l[i], width[i]);
      }
    }
    out += '\n';
  }
  return out;
}

std::string deviceListJson(const std::vector<DeviceSummary>& devices) {
  using Json = nlohmann::ordered_json;
  Json list = Json::array();
  for (const auto& d : devices) {
    list.push_back({{"dev_id", d.devId},
                    {"apply_from", d.applyFrom},
                    {"area", d.area},
                    {"role", d.role},
                    {"last_boot", d.lastBoot.empty() ? Json(nullptr) : Json(d.lastBoot)}});
  }
  return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string formatDeviceDetails(const DeviceDetails& details) {
  const model::Device& d = details.device;
  std::string out;
  const auto field = [&out](std::string_view name, const std::string& value) {
    // The colon is joined to the name before padding, so values line up at column 13.
    // "apply_from:" takes 11 of the 12 characters; a name of 12 or more would push its value out
    // of line.
    out += fmt::format("{:<12}{}\n", fmt::format("{}:", name), orDash(value));
  };
  field("device", d.DevId);
  field("id", std::to_string(d.ID));
  field("name", d.Name);
  field("area", d.Area);
  field("role", d.Role);
  field("apply_from", d.ApplyFrom);
  field("model", d.Model);
  field("location", d.Location);
  field("updated_at", timeOrDash(d.UpdatedAt));
  field("notes", d.Notes);
  // `boot` is read only when `booted` is set; otherwise it holds nothing to show.
  field("last boot",
        details.booted ? fmt::format("{} at {}", displayBootUuid(details.boot.Uuid), timeOrDash(details.boot.UpdatedAt))
                       : std::string("never"));
  out += "documents:\n";
  for (std::size_t i = 0; i < model::kDocumentNames.size(); ++i) {
    const std::string name(model::kDocumentNames[i]);
    // at() throws for an absent name, so the device must come with its views built and an entry
    // for each document name.
    const std::string& doc = d.Configs.at(name);
    const std::string& digest = d.ConfigMd5s.at(name);
    // A missing digest is shown as "-" and does not count as stale; stale means that a digest is
    // stored and differs from the MD5 of the text beside it.
    const bool stale = !digest.empty() && digest != store::md5Hex(doc);
    out += fmt::format("  {:<14} md5 {:<32}{}  {}\n", name, digest.empty() ? "-" : digest, stale ? " (stale)" : "",
                       doc.empty() ? "(empty)" : doc);
  }
  return out;
}

}  // namespace tarnvale::tools
