#include "handlers/subscriptions.h"

#include "handlers/handlers.h"

namespace tarnvale::handlers {

std::vector<mqtt::Subscription> subscriptionTable() {
  return {
      {"+/devid/+/notify/network/modem/revision", 2, pnNetworkModemRevisionHandle},
      {"+/+/+/notify/boot", 2, pnBootHandle},
      {"+/+/+/report/config", 0, prConfigHandle},
      {"+/+/+/notify/config/md5", 0, pnConfigMd5Handle},
      {"+/+/+/report/config/md5", 0, prConfigMd5Handle},
      {"+/+/+/report/file/+/md5", 0, prFileMd5Handle},
      {"+/+/+/cmd/file/+/content/md5", 2, pcFileContentMd5Handle},
  };
}

}  // namespace tarnvale::handlers
