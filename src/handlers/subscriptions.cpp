#include "handlers/subscriptions.h"

#include <array>

#include "handlers/handlers.h"

namespace tarnvale::handlers {
namespace {

struct Route {
  const char* filter;
  int qos;
  void (*handler)(Context&, const mqtt::Message&);
  bool everyInstance = false;
  // Takes the messages of its filter that wait together in a lane.
  void (*batch)(Context&, std::span<const mqtt::Message>, mqtt::BatchRun&) = nullptr;
};

constexpr std::array<Route, 7> kRoutes{{
    {"+/devid/+/notify/network/modem/revision", 2, pnNetworkModemRevisionHandle},
    {"+/+/+/notify/boot", 2, pnBootHandle, false, pnBootBatchHandle},
    {"+/+/+/report/config", 0, prConfigHandle},
    {"+/+/+/notify/config/md5", 0, pnConfigMd5Handle},
    {"+/+/+/report/config/md5", 0, prConfigMd5Handle},
    {"+/+/+/report/file/+/md5", 0, prFileMd5Handle},
    // A push runs on the instance that started it, and its acknowledgement
    // must reach that instance: in a share group every instance takes every
    // acknowledgement, and only the one running the push acts on it.
    {"+/+/+/cmd/file/+/content/md5", 2, pcFileContentMd5Handle, true},
}};

}  // namespace

std::vector<mqtt::TopicFilter> subscriptionFilters() {
  std::vector<mqtt::TopicFilter> filters;
  for (const auto& r : kRoutes) filters.push_back({r.filter, r.qos, r.everyInstance});
  return filters;
}

std::vector<mqtt::Subscription> subscriptionTable(Context& ctx) {
  std::vector<mqtt::Subscription> table;
  for (const auto& r : kRoutes) {
    mqtt::Subscription s{r.filter, r.qos, [&ctx, fn = r.handler](const mqtt::Message& m) { fn(ctx, m); }};
    if (r.batch != nullptr) {
      s.batch = [&ctx, fn = r.batch](std::span<const mqtt::Message> m, mqtt::BatchRun& run) { fn(ctx, m, run); };
    }
    table.push_back(std::move(s));
  }
  return table;
}

}  // namespace tarnvale::handlers
