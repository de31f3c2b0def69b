#pragma once
// The JSON message records exchanged with devices. Every record carries the
// header fields at its top level (it derives from Phead) and its payload in
// `Data`, which is empty when "data" was absent or null.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/uuid.h"

namespace tarnvale::protocol {

struct Phead {
  protocol::Uuid Uuid;         // "uuid"
  std::int64_t Timestamp = 0;  // "timestamp", whole seconds since the epoch
  std::string Role;            // "role"
  std::string Cmd;             // "cmd"
};

// Boot notification (device to service, "dev_boot" or "agg_boot").
struct SoftwareVersion {
  std::string Name;     // "name"
  std::string Version;  // "version"
};
struct PNdataBoot {
  std::string ID;                                 // "id"
  std::vector<SoftwareVersion> SoftwareVersions;  // "sw_versions"
};
struct PNboot : Phead {
  std::optional<PNdataBoot> Data;  // "data"
};

// Boot reply (service to device).
struct PNdataBootReply {
  std::int64_t Code = 0;  // "code"
};
struct PNbootReply : Phead {
  std::optional<PNdataBootReply> Data;
};

// One configuration document. Inbound the content is whatever JSON value
// the device sent (numbers as doubles); outbound it is the stored text.
struct Cfg {
  std::string Name;        // "name"
  nlohmann::json Content;  // "content"
};

// Configuration report (device to service, "config").
struct PRdataConfig {
  std::vector<Cfg> Configs;  // "configs"
};
struct PRconfig : Phead {
  std::optional<PRdataConfig> Data;
};

// Configuration update command (service to device, "config_update").
struct PCdataConfigUpdate {
  std::vector<Cfg> Configs;  // "configs"
};
struct PCconfigUpdate : Phead {
  std::optional<PCdataConfigUpdate> Data;
};

// Digest notification and digest report (device to service, "config_md5").
struct CfgMd5 {
  std::string Name;  // "name"
  std::string Md5;   // "md5"
};
struct PNdataConfigMd5 {
  std::vector<CfgMd5> CfgMd5s;  // "cfgmd5s"
};
struct PNconfigMd5 : Phead {
  std::optional<PNdataConfigMd5> Data;
};
struct PRdataConfigMd5 {
  std::vector<CfgMd5> CfgMd5s;  // "cfgmd5s"
};
struct PRconfigMd5 : Phead {
  std::optional<PRdataConfigMd5> Data;
};

// Modem firmware revisions (device to service, "network_modem_revision").
struct PMNdataNetworkModemRevision {
  std::vector<std::string> Revisions;  // "revisions"
};
struct PMNnetworkModemRevision : Phead {
  std::optional<PMNdataNetworkModemRevision> Data;
};

}  // namespace tarnvale::protocol
