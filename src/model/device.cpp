/*
 * Fills a Device from a database row through one table that pairs each column name with the
 * function that writes its field. Scan looks columns up in this table and Columns lists its names,
 * so the columns asked for and the columns understood stay the same set. AfterFind then derives
 * the two maps keyed by document name; it has to run after Scan, or the maps keep their earlier
 * contents.
 */
#include "model/device.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "model/column_scan.h"
#include "model/documents.h"

namespace tarnvale::model {

namespace {

using Scanner = MaybeError (*)(Device&, const db::Value&);

struct ColumnField {
  std::string_view column;
  Scanner scan;
};

// A new column needs an entry here and a larger array size. A size above the number of entries
// would compile, but leave an empty name with a null function at the end.
const std::array<ColumnField, 24> kColumns{{
    {"id", [](Device& d, const db::Value& v) { return scanUint64(v, d.ID); }},
    {"s_name", [](Device& d, const db::Value& v) { return scanText(v, d.Name); }},
    {"dev_id", [](Device& d, const db::Value& v) { return scanText(v, d.DevId); }},
    {"model", [](Device& d, const db::Value& v) { return scanText(v, d.Model); }},
    {"area", [](Device& d, const db::Value& v) { return scanText(v, d.Area); }},
    {"s_role", [](Device& d, const db::Value& v) { return scanText(v, d.Role); }},
    {"location", [](Device& d, const db::Value& v) { return scanText(v, d.Location); }},
    {"apply_from", [](Device& d, const db::Value& v) { return scanText(v, d.ApplyFrom); }},
    {"updated_at", [](Device& d, const db::Value& v) { return scanTime(v, d.UpdatedAt); }},
    {"kel", [](Device& d, const db::Value& v) { return d.Kel.Scan(v); }},
    {"kelmdm", [](Device& d, const db::Value& v) { return d.Kelmdm.Scan(v); }},
    {"kelnet", [](Device& d, const db::Value& v) { return d.Kelnet.Scan(v); }},
    {"keldev", [](Device& d, const db::Value& v) { return d.Keldev.Scan(v); }},
    {"fib", [](Device& d, const db::Value& v) { return d.Fib.Scan(v); }},
    {"nat", [](Device& d, const db::Value& v) { return d.Nat.Scan(v); }},
    {"firewall", [](Device& d, const db::Value& v) { return d.Firewall.Scan(v); }},
    {"kel_md5", [](Device& d, const db::Value& v) { return scanText(v, d.KelMd5); }},
    {"kelmdm_md5", [](Device& d, const db::Value& v) { return scanText(v, d.KelmdmMd5); }},
    {"kelnet_md5", [](Device& d, const db::Value& v) { return scanText(v, d.KelnetMd5); }},
    {"keldev_md5", [](Device& d, const db::Value& v) { return scanText(v, d.KeldevMd5); }},
    {"fib_md5", [](Device& d, const db::Value& v) { return scanText(v, d.FibMd5); }},
    {"nat_md5", [](Device& d, const db::Value& v) { return scanText(v, d.NatMd5); }},
    {"firewall_md5", [](Device& d, const db::Value& v) { return scanText(v, d.FirewallMd5); }},
    {"notes", [](Device& d, const db::Value& v) { return scanText(v, d.Notes); }},
}};

}  // namespace

MaybeError Device::Scan(const db::Row& row) {
  for (const auto& col : row) {
    for (const auto& field : kColumns) {
      // Names must match exactly, including case; a column that matches no entry runs through the
      // loop without effect.
      if (field.column != col.name) continue;
      if (auto err = field.scan(*this, col.value)) {
        return Error(fmt::format("column {}: {}", col.name, err->text()));
      }
      break;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> Device::Columns() {
  std::vector<std::string_view> names;
  names.reserve(kColumns.size());
  // The views point at string literals, so they stay valid after the vector is gone.
  for (const auto& field : kColumns) names.push_back(field.column);
  return names;
}

const JsonDocument& Device::document(std::size_t i) const {
  // Pointers avoid copying the documents and let the returned reference name the member itself.
  // The order must follow kDocumentNames, since AfterFind pairs them by index; at() throws for an
  // index of 7 or more.
  const std::array<const JsonDocument*, 7> docs{&Kel, &Kelmdm, &Kelnet, &Keldev, &Fib, &Nat, &Firewall};
  return *docs.at(i);
}

const std::string& Device::digest(std::size_t i) const {
  const std::array<const std::string*, 7> digests{&KelMd5, &KelmdmMd5, &KelnetMd5,  &KeldevMd5,
                                                  &FibMd5, &NatMd5,    &FirewallMd5};
  return *digests.at(i);
}

MaybeError Device::AfterFind() {
  // Both maps are built aside and moved in at the end, so an exception while building leaves the
  // old ones whole. Index 0, for example, stores Kel's text and KelMd5 under "kel.json".
  std::map<std::string, std::string> configs;
  std::map<std::string, std::string> md5s;
  for (std::size_t i = 0; i < kDocumentNames.size(); ++i) {
    const std::string name(kDocumentNames[i]);
    configs.emplace(name, document(i).text());
    md5s.emplace(name, digest(i));
  }
  Configs = std::move(configs);
  ConfigMd5s = std::move(md5s);
  return std::nullopt;
}

}  // namespace tarnvale::model
