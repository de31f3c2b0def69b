#pragma once
// The device message handlers. The lanes call each one with a received
// message, one message of a device at a time; each returns what it did.
#include <span>

#include "handlers/context.h"
#include "mqtt/batch_run.h"
#include "mqtt/outcome.h"
#include "mqtt/subscription.h"

namespace tarnvale::handlers {

mqtt::Outcome pnBootHandle(Context& ctx, const mqtt::Message& message);
// Boots that waited together in one lane: recorded in one store call, then
// each answered as pnBootHandle answers it, in their order.
void pnBootBatchHandle(Context& ctx, std::span<const mqtt::Message> messages, mqtt::BatchRun& run);
mqtt::Outcome prConfigHandle(Context& ctx, const mqtt::Message& message);
mqtt::Outcome pnConfigMd5Handle(Context& ctx, const mqtt::Message& message);
mqtt::Outcome prConfigMd5Handle(Context& ctx, const mqtt::Message& message);
mqtt::Outcome prFileMd5Handle(Context& ctx, const mqtt::Message& message);
mqtt::Outcome pcFileContentMd5Handle(Context& ctx, const mqtt::Message& message);
mqtt::Outcome pnNetworkModemRevisionHandle(Context& ctx, const mqtt::Message& message);

}  // namespace tarnvale::handlers
