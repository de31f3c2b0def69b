// Configuration report intake: the documents a device reports are stored,
// and the store recomputes all seven digests.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "handlers/handlers.h"
#include "handlers/preamble.h"
#include "logging/go_quote.h"
#include "logging/logger.h"
#include "protocol/codec.h"
#include "protocol/topic.h"

namespace tarnvale::handlers {

mqtt::Outcome prConfigHandle(Context& ctx, const mqtt::Message& message) {
  // The payload is echoed by the decoder at trace level only: reports are large.
  const auto incoming = receive<protocol::PRconfig>(message, {"config"}, Entry::TopicOnly);
  if (!incoming) return kUnreadable;
  const protocol::PRconfig& report = incoming->record;
  const std::string& devId = incoming->topic.from.devId;

  // A later entry of the same name replaces an earlier one.
  std::map<std::string, nlohmann::json> configs;
  if (report.Data) {
    for (const auto& cfg : report.Data->Configs) configs[cfg.Name] = cfg.Content;
  }
  if (auto err = ctx.store.UpdateConfigsByDevID(devId, configs)) {
    TV_ERROR("{}", err->text());
    return mqtt::Outcome::failed(*err);
  }
  TV_INFO("{} config saved", devId);
  return mqtt::Outcome::handled();
}

}  // namespace tarnvale::handlers
