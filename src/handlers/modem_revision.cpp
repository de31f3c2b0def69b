// Modem firmware revision check: a revision outside the accepted list raises
// one alert mail per message.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/preamble.h"
#include "logging/go_quote.h"
#include "logging/logger.h"
#include "protocol/codec.h"

namespace tarnvale::handlers {

mqtt::Outcome pnNetworkModemRevisionHandle(Context& ctx, const mqtt::Message& message) {
  const auto incoming = receive<protocol::PMNnetworkModemRevision>(message, {"network_modem_revision"});
  if (!incoming) return kUnreadable;
  const protocol::PMNnetworkModemRevision& notification = incoming->record;
  if (!notification.Data) return mqtt::Outcome::handled();

  const auto& reported = notification.Data->Revisions;
  const auto valid = ctx.modemRevisions;
  const bool allAccepted = std::all_of(reported.begin(), reported.end(), [&valid](const std::string& revision) {
    return std::find(valid.begin(), valid.end(), revision) != valid.end();
  });
  if (allAccepted) return mqtt::Outcome::handled();

  const std::string body =
      fmt::format("device_revisions: [{}]\n\nvalid_revisions: [{}]", fmt::join(reported, ","), fmt::join(valid, ","));
  // An alert is the answer the protocol asks for: the message was handled.
  ctx.alerts.raise({message.topic, notification.Cmd, "模组固件错误: %s下%s", body});
  return mqtt::Outcome::handled();
}

}  // namespace tarnvale::handlers
