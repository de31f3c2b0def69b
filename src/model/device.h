#pragma once
// One row of `devices`: a registered device with its seven configuration
// documents and their digests.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/datetime.h"
#include "db/value.h"
#include "model/json_document.h"

namespace tarnvale::model {

struct Device {
  std::uint64_t ID = 0;     // id
  std::string Name;         // s_name
  std::string DevId;        // dev_id
  std::string Model;        // model
  std::string Area;         // area
  std::string Role;         // s_role
  std::string Location;     // location
  std::string ApplyFrom;    // apply_from: "cloud" or "local"
  db::TimePoint UpdatedAt;  // updated_at; never written by the service
  JsonDocument Kel;         // kel
  JsonDocument Kelmdm;      // kelmdm
  JsonDocument Kelnet;      // kelnet
  JsonDocument Keldev;      // keldev
  JsonDocument Fib;         // fib
  JsonDocument Nat;         // nat
  JsonDocument Firewall;    // firewall
  // Document name -> document text; built by AfterFind, never stored.
  std::map<std::string, std::string> Configs;
  std::string KelMd5;       // kel_md5
  std::string KelmdmMd5;    // kelmdm_md5
  std::string KelnetMd5;    // kelnet_md5
  std::string KeldevMd5;    // keldev_md5
  std::string FibMd5;       // fib_md5
  std::string NatMd5;       // nat_md5
  std::string FirewallMd5;  // firewall_md5
  // Document name -> stored digest; built by AfterFind, never stored.
  std::map<std::string, std::string> ConfigMd5s;
  std::string Notes;  // notes

  // Fills the fields whose columns the row holds; columns the record does
  // not know are ignored. Does not run AfterFind.
  MaybeError Scan(const db::Row& row);

  // Read hook: rebuilds both views from the document and digest fields.
  MaybeError AfterFind();

  // Every column the record is read from, in field order.
  static std::vector<std::string_view> Columns();

  // The i-th document and digest, in the order of kDocumentNames.
  const JsonDocument& document(std::size_t i) const;
  const std::string& digest(std::size_t i) const;
};

}  // namespace tarnvale::model
