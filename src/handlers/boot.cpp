// Boot admission: a booting device or aggregation server is looked up,
// its boot UUID recorded, and answered with an admission code. Boots that
// wait together in a lane are recorded together.
#include <cstdint>
#include <optional>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/preamble.h"
#include "logging/go_quote.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "mqtt/batch_run.h"
#include "mqtt/pub.h"
#include "protocol/codec.h"
#include "protocol/timestamp.h"
#include "protocol/topic.h"

namespace tarnvale::handlers {
namespace {

enum AdmissionCode : std::int64_t {
  CodeLocal = 0,
  CodeCloud = 1,
  CodeUnregistered = 2,
  CodeFailed = 4,
};

// A boot that decoded, waiting for its store outcome.
struct Admission {
  const mqtt::Message* message;
  protocol::TopicIdentity from;
  protocol::PNboot boot;
  std::int64_t timestamp;
};

// The entry line, the decode and the command check of a boot.
std::optional<Admission> admit(Context& ctx, const mqtt::Message& message,
                               const logging::CallSite& site = logging::CallSite::here()) {
  auto incoming = receive<protocol::PNboot>(message, {"dev_boot", "agg_boot"}, Entry::TopicAndPayload, site);
  if (!incoming) return std::nullopt;
  return Admission{&message, std::move(incoming->topic.from), std::move(incoming->record),
                   protocol::currentTimestamp(ctx.clock)};
}

// Every decision ends here: the reply goes out with the admission code.
// The outcome is `decided` unless the reply could not be published.
mqtt::Outcome reply(Context& ctx, const Admission& a, AdmissionCode code, mqtt::Outcome decided) {
  protocol::PNbootReply reply;
  reply.Uuid = a.boot.Uuid;
  reply.Timestamp = a.timestamp;
  reply.Role = "tarnvale";
  reply.Cmd = a.boot.Cmd;
  reply.Data = protocol::PNdataBootReply{code};
  ctx.metrics.bootReplied(code);
  if (auto err = mqtt::pub(ctx.publisher, a.message->from().replyTopic(protocol::kBootReplySuffix), 2, false, reply)) {
    return mqtt::Outcome::failed(*err);
  }
  return decided;
}

// The decision on what the store said of the device. Its lines are written
// as pnBootHandle's own, whichever way the boot came.
mqtt::Outcome decide(Context& ctx, const Admission& a, const Result<model::Device>& device,
                     const logging::CallSite& site = logging::CallSite::here()) {
  const auto log = [&](const std::string& text) { logging::logAs(site, logging::Level::Error, text); };
  if (device.error) {
    log(device.error->text());
    return reply(ctx, a, CodeFailed, mqtt::Outcome::failed(*device.error));
  }
  const std::string& devId = a.from.devId;
  if (device.value.DevId.empty()) {
    log(fmt::format("{} online but can't found in database\n", devId));
    ctx.alerts.raise({a.message->topic, a.boot.Cmd, "设备上线: %s下的%s未授权注册", devId}, site);
    return reply(ctx, a, CodeUnregistered, mqtt::Outcome::refused("unregistered device"));
  }
  if (device.value.ApplyFrom == "cloud") return reply(ctx, a, CodeCloud, mqtt::Outcome::handled());
  if (device.value.ApplyFrom == "local") return reply(ctx, a, CodeLocal, mqtt::Outcome::handled());
  const Error stored(fmt::format("{} unknown apply from {}\n", device.value.DevId, device.value.ApplyFrom));
  log(stored.text());
  return reply(ctx, a, CodeFailed, mqtt::Outcome::failed(stored));
}

}  // namespace

mqtt::Outcome pnBootHandle(Context& ctx, const mqtt::Message& message) {
  const auto site = logging::CallSite::here();
  const auto admission = admit(ctx, message, site);
  if (!admission) return kUnreadable;
  // The lookup and, for a registered device, the boot row in one call.
  return decide(ctx, *admission,
                ctx.store.GetApplyFromAndSaveUuidByDevId(admission->boot.Uuid.bytes, admission->from.devId), site);
}

void pnBootBatchHandle(Context& ctx, std::span<const mqtt::Message> messages, mqtt::BatchRun& run) {
  // The lines of each boot are those it gets when handled alone.
  const logging::CallSite site{__builtin_FILE(), __builtin_LINE(), "pnBootHandle"};
  std::vector<std::optional<Admission>> admissions(messages.size());
  std::vector<store::BootRequest> requests;
  std::vector<std::size_t> requested;  // the message of each request
  for (std::size_t i = 0; i < messages.size(); ++i) {
    run.as(i, [&] {
      admissions[i] = admit(ctx, messages[i], site);
      return admissions[i] ? mqtt::Outcome::handled() : kUnreadable;
    });
    if (!admissions[i]) continue;
    requests.push_back({admissions[i]->boot.Uuid.bytes, admissions[i]->from.devId});
    requested.push_back(i);
  }
  if (requests.empty()) return;

  auto stored = ctx.store.GetApplyFromAndSaveUuidsByDevIds(requests);
  if (stored.error) {
    // Each boot then gets its own outcome and its own lines, alone.
    TV_WARN("{} boots recorded together failed, each is tried alone: {}", requests.size(), stored.error->text());
  }
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const std::size_t i = requested[r];
    run.as(i, [&] {
      const Admission& a = *admissions[i];
      if (stored.error) {
        return decide(ctx, a, ctx.store.GetApplyFromAndSaveUuidByDevId(a.boot.Uuid.bytes, a.from.devId), site);
      }
      return decide(ctx, a, stored.value[r], site);
    });
  }
}

}  // namespace tarnvale::handlers
