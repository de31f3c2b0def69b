#pragma once
// The device message handlers. The broker client calls each one with a
// received message, one message of a device at a time, under the handler's
// own lock of that delivery lane.
#include <span>

#include "handlers/context.h"
#include "mqtt/batch_run.h"
#include "mqtt/subscription.h"

namespace tarnvale::handlers {

void pnBootHandle(Context& ctx, const mqtt::Message& message);
// Boots that waited together in one lane: recorded in one store call, then
// each answered as pnBootHandle answers it, in their order.
void pnBootBatchHandle(Context& ctx, std::span<const mqtt::Message> messages, mqtt::BatchRun& run);
void prConfigHandle(Context& ctx, const mqtt::Message& message);
void pnConfigMd5Handle(Context& ctx, const mqtt::Message& message);
void prConfigMd5Handle(Context& ctx, const mqtt::Message& message);
void prFileMd5Handle(Context& ctx, const mqtt::Message& message);
void pcFileContentMd5Handle(Context& ctx, const mqtt::Message& message);
void pnNetworkModemRevisionHandle(Context& ctx, const mqtt::Message& message);

}  // namespace tarnvale::handlers
