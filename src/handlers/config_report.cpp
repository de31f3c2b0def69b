// Configuration report intake: the documents a device reports are stored,
// and the store recomputes all seven digests.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "handlers/file_sync.h"
#include "handlers/handlers.h"
#include "handlers/preamble.h"
#include "logging/go_quote.h"
#include "logging/logger.h"
#include "model/documents.h"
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
  // A policy file whose push runs keeps what the store holds: the push
  // sends that text, and the device's acknowledgement of it decides what the
  // device runs. A report of the file it ran before would undo the push.
  const std::string& device = incoming->topic.device;
  const auto pushing = [&ctx, &device](std::string_view documentName) {
    const FileKind* kind = fileSyncs(model::columnStem(documentName));
    return kind != nullptr && ctx.pushes.running(device, kind->key);
  };
  auto saved = ctx.store.UpdateReportedConfigsByDevID(devId, std::move(configs), pushing);
  if (saved.error) {
    TV_ERROR("{}", saved.error->text());
    return mqtt::Outcome::failed(*saved.error);
  }
  if (!saved.value.empty()) {
    TV_INFO("{} {} of the report not saved: its push is running", device, fmt::join(saved.value, ", "));
  }
  TV_INFO("{} config saved", devId);
  return mqtt::Outcome::handled();
}

}  // namespace tarnvale::handlers
