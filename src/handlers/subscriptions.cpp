#include "handlers/subscriptions.h"

#include "logging/logger.h"

namespace tarnvale::handlers {
namespace {
mqtt::Handler entryLineOnly() {
  return [](const mqtt::Message& m) { TV_INFO("{}\n{}", m.topic, m.payload); };
}
}  // namespace

std::vector<mqtt::Subscription> subscriptionTable() {
  return {
      {"+/devid/+/notify/network/modem/revision", 2, entryLineOnly()},
      {"+/+/+/notify/boot", 2, entryLineOnly()},
      {"+/+/+/report/config", 0, entryLineOnly()},
      {"+/+/+/notify/config/md5", 0, entryLineOnly()},
      {"+/+/+/report/config/md5", 0, entryLineOnly()},
      {"+/+/+/report/file/+/md5", 0, entryLineOnly()},
      {"+/+/+/cmd/file/+/content/md5", 2, entryLineOnly()},
  };
}

}  // namespace tarnvale::handlers
