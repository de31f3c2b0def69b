#pragma once
// The device message handlers. The broker client calls each one with a
// received message, one message at a time, under the handler's own lock.
#include "mqtt/subscription.h"

namespace tarnvale::handlers {

void pnBootHandle(const mqtt::Message& message);
void prConfigHandle(const mqtt::Message& message);
void pnConfigMd5Handle(const mqtt::Message& message);
void prConfigMd5Handle(const mqtt::Message& message);
void prFileMd5Handle(const mqtt::Message& message);
void pcFileContentMd5Handle(const mqtt::Message& message);
void pnNetworkModemRevisionHandle(const mqtt::Message& message);

}  // namespace tarnvale::handlers
