// Boot admission: a booting device or aggregation server is looked up,
// its boot UUID recorded, and answered with an admission code.
#include <cstdint>

#include "handlers/handlers.h"
#include "handlers/preamble.h"
#include "logging/go_quote.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "mqtt/pub.h"
#include "protocol/codec.h"
#include "protocol/topic.h"

namespace tarnvale::handlers {

enum AdmissionCode : std::int64_t {
  CodeLocal = 0,
  CodeCloud = 1,
  CodeUnregistered = 2,
  CodeFailed = 4,
};

void pnBootHandle(Context& ctx, const mqtt::Message& message) {
  const auto incoming = receive<protocol::PNboot>(message, {"dev_boot", "agg_boot"});
  if (!incoming) return;
  const protocol::PNboot& boot = incoming->record;

  protocol::PNbootReply reply;
  reply.Uuid = boot.Uuid;
  reply.Timestamp = ctx.clock();
  reply.Role = "tarnvale";
  reply.Cmd = boot.Cmd;
  reply.Data = protocol::PNdataBootReply{CodeLocal};

  const protocol::TopicIdentity& from = incoming->topic.from;
  const std::string& devId = from.devId;
  // Every decision ends here: the reply goes out with the admission code.
  // The checks log in this function, so their lines name the handler.
  const auto close = [&](AdmissionCode code) {
    reply.Data->Code = code;
    ctx.metrics.bootReplied(code);
    mqtt::pub(ctx.publisher, protocol::CustomTopic(from.devId, from.role, from.area, protocol::TNbootReply), 2, false,
              reply);
  };

  // The lookup and, for a registered device, the boot row in one call.
  const auto device = ctx.store.GetApplyFromAndSaveUuidByDevId(boot.Uuid.bytes, devId);
  if (device.error) {
    TV_ERROR("{}", device.error->text());
    return close(CodeFailed);
  }
  if (device.value.DevId.empty()) {
    TV_ERROR("{} online but can't found in database\n", devId);
    ctx.alerts.raise({message.topic, boot.Cmd, "设备上线: %s下的%s未授权注册", devId});
    return close(CodeUnregistered);
  }
  if (device.value.ApplyFrom == "cloud") return close(CodeCloud);
  if (device.value.ApplyFrom == "local") return close(CodeLocal);
  TV_ERROR("{} unknown apply from {}\n", device.value.DevId, device.value.ApplyFrom);
  close(CodeFailed);
}

}  // namespace tarnvale::handlers
