// Configuration digest reconciliation: where a device's digests differ from
// the stored ones, the stored documents go back in one config_update command.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/preamble.h"
#include "logging/go_quote.h"
#include "logging/logger.h"
#include "mqtt/pub.h"
#include "protocol/codec.h"
#include "protocol/timestamp.h"
#include "protocol/topic.h"
#include "protocol/uuid.h"

namespace tarnvale::handlers {
namespace {

using Differences = std::map<std::string, std::string>;  // document name -> stored text

// Names whose reported digest differs, byte for byte, from the stored one.
// `unknownName` is told about names without a stored digest.
Differences compareDigests(const model::Device& device, const std::vector<protocol::CfgMd5>& reported,
                           const std::function<void(const std::string& name)>& unknownName) {
  Differences differences;
  for (const auto& entry : reported) {
    const auto stored = device.ConfigMd5s.find(entry.Name);
    if (stored == device.ConfigMd5s.end()) {
      unknownName(entry.Name);
      continue;
    }
    if (entry.Md5 != stored->second) {
      const auto document = device.Configs.find(entry.Name);
      differences[entry.Name] = document == device.Configs.end() ? std::string() : document->second;
    }
  }
  return differences;
}

MaybeError sendConfigUpdate(Context& ctx, const std::string& storedUuid, const Differences& differences,
                            const mqtt::Message& message) {
  protocol::PCconfigUpdate command;
  command.Uuid = protocol::convert2Uuid(storedUuid);
  command.Timestamp = protocol::currentTimestamp(ctx.clock);
  command.Role = "tarnvale";
  command.Cmd = "config_update";
  command.Data.emplace();
  for (const auto& [name, text] : differences) command.Data->Configs.push_back({name, nlohmann::json(text)});
  return mqtt::pub(ctx.publisher, message.from().replyTopic(protocol::kConfigUpdateSuffix), 2, false, command);
}

// The stored boot UUID text, or nothing when the device has no usable one.
// The caller logs why, so that the line names the handler.
std::optional<std::string> storedBootUuid(Context& ctx, const std::string& devId) {
  auto uuid = ctx.store.GetUuidByDevId(devId);
  if (uuid.error || uuid.value.empty()) return std::nullopt;
  return std::move(uuid.value);
}

template <class Record>
const std::vector<protocol::CfgMd5>* reportedDigests(const Record& record) {
  static const std::vector<protocol::CfgMd5> kNone;
  return record.Data ? &record.Data->CfgMd5s : &kNone;
}

}  // namespace

mqtt::Outcome pnConfigMd5Handle(Context& ctx, const mqtt::Message& message) {
  const auto incoming = receive<protocol::PNconfigMd5>(message, {"config_md5"});
  if (!incoming) return kUnreadable;
  const protocol::PNconfigMd5& notification = incoming->record;
  const protocol::TopicIdentity& from = incoming->topic.from;

  const auto storedUuid = storedBootUuid(ctx, from.devId);
  if (!storedUuid) {
    TV_ERROR("can't found uuid of {}\n", from.devId);
    return mqtt::Outcome::refused("no boot uuid stored");
  }
  // Only the device's current boot may reconcile through notifications.
  if (protocol::convert2Uuid(*storedUuid).toString() != notification.Uuid.toString()) {
    TV_ERROR("invalid uuid {}\n", notification.Uuid.toString());
    return mqtt::Outcome::refused("not the current boot");
  }
  const auto device = ctx.store.GetDeviceByDevId(from.devId);
  if (device.error) {
    TV_ERROR("{}", device.error->text());
    return mqtt::Outcome::failed(*device.error);
  }
  const auto differences = compareDigests(device.value, *reportedDigests(notification), [](const std::string& name) {
    TV_WARN("{} config no found in database\n", name);
  });
  if (differences.empty()) return mqtt::Outcome::handled();
  if (auto err = sendConfigUpdate(ctx, *storedUuid, differences, message)) return mqtt::Outcome::failed(*err);
  return mqtt::Outcome::handled();
}

mqtt::Outcome prConfigMd5Handle(Context& ctx, const mqtt::Message& message) {
  const auto incoming = receive<protocol::PRconfigMd5>(message, {"config_md5"});
  if (!incoming) return kUnreadable;
  const protocol::PRconfigMd5& report = incoming->record;
  const protocol::TopicIdentity& from = incoming->topic.from;

  const auto device = ctx.store.GetDeviceByDevId(from.devId);
  if (device.error) {
    TV_ERROR("{}", device.error->text());
    return mqtt::Outcome::failed(*device.error);
  }
  const auto differences = compareDigests(device.value, *reportedDigests(report), [&from](const std::string& name) {
    TV_WARN("{} {} config no found in database\n", from.devId, name);
  });
  if (differences.empty()) return mqtt::Outcome::handled();
  // The command carries the device's latest boot UUID, whatever the report said.
  const auto storedUuid = storedBootUuid(ctx, from.devId);
  if (!storedUuid) {
    TV_ERROR("can't found uuid of {}\n", from.devId);
    return mqtt::Outcome::refused("no boot uuid stored");
  }
  if (auto err = sendConfigUpdate(ctx, *storedUuid, differences, message)) return mqtt::Outcome::failed(*err);
  return mqtt::Outcome::handled();
}

}  // namespace tarnvale::handlers
