#pragma once
// What a device sends and what it reads back, as bytes on the wire.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devsim/fleet_plan.h"
#include "protocol/uuid.h"

namespace tarnvale::devsim {

// A document name with the document text or its digest.
using NamedText = std::pair<std::string, std::string>;

// Envelopes from a device: "uuid", "timestamp", "role", "cmd", "data".
std::string bootPayload(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp);
// What --large-reports adds to a configuration report.
inline constexpr std::size_t kLargeReportPadding = std::size_t{1} << 20;
std::string configReportPayload(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp,
                                const std::vector<NamedText>& documents);
std::string digestPayload(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp,
                          const std::vector<NamedText>& digests);
std::string modemRevisionPayload(const DeviceProfile& p, const protocol::Uuid& uuid, std::int64_t timestamp,
                                 const std::vector<std::string>& revisions);

// The boot command of the device's role: "dev_boot" or "agg_boot".
std::string bootCommand(const DeviceProfile& p);

// A boot reply: its UUID and admission code; nullopt when it is not one.
struct BootReply {
  protocol::Uuid uuid;
  std::int64_t code = -1;
};
std::optional<BootReply> parseBootReply(std::string_view payload);

// The documents of a configuration update command; nullopt when malformed.
std::optional<std::vector<NamedText>> parseConfigUpdate(std::string_view payload);

// The document text of a file push (one JSON string); nullopt when malformed.
std::optional<std::string> parseFilePush(std::string_view payload);

// The file key of a push topic ".../cmd/file/<key>/content", or empty.
std::string filePushKey(std::string_view topic);

// The three policy files: key and document name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPolicyFiles{{
    {"fib", "fib.json"},
    {"nat", "nat.json"},
    {"firewall", "firewall.json"},
}};

}  // namespace tarnvale::devsim
