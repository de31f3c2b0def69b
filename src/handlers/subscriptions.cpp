#include "handlers/subscriptions.h"

#include <array>

#include "handlers/handlers.h"
#include "protocol/topic_kind.h"

namespace tarnvale::handlers {
namespace {

using protocol::TopicKind;

// The subscriptions in the order they are made; each filter is its kind's.
struct Route {
  TopicKind kind;
  int qos;
  mqtt::Outcome (*handler)(Context&, const mqtt::Message&);
  bool everyInstance = false;
  // Takes the messages of its filter that wait together in a lane.
  void (*batch)(Context&, std::span<const mqtt::Message>, mqtt::BatchRun&) = nullptr;
};

constexpr std::array<Route, 7> kRoutes{{
    {TopicKind::ModemRevision, 2, pnNetworkModemRevisionHandle},
    {TopicKind::Boot, 2, pnBootHandle, false, pnBootBatchHandle},
    {TopicKind::ConfigReport, 0, prConfigHandle},
    {TopicKind::ConfigMd5Notify, 0, pnConfigMd5Handle},
    {TopicKind::ConfigMd5Report, 0, prConfigMd5Handle},
    {TopicKind::FileMd5Report, 0, prFileMd5Handle},
    // A push runs on the instance that started it, and its acknowledgement
    // must reach that instance: in a share group every instance takes every
    // acknowledgement, and only the one running the push acts on it.
    {TopicKind::FileContentMd5, 2, pcFileContentMd5Handle, true},
}};

}  // namespace

std::vector<mqtt::TopicFilter> subscriptionFilters() {
  std::vector<mqtt::TopicFilter> filters;
  for (const auto& r : kRoutes)
    filters.push_back({std::string(protocol::ruleOf(r.kind).filter), r.qos, r.everyInstance});
  return filters;
}

std::vector<mqtt::Subscription> subscriptionTable(Context& ctx) {
  std::vector<mqtt::Subscription> table;
  for (const auto& r : kRoutes) {
    mqtt::Subscription s{std::string(protocol::ruleOf(r.kind).filter), r.qos,
                         [&ctx, fn = r.handler](const mqtt::Message& m) { return fn(ctx, m); }};
    if (r.batch != nullptr) {
      s.batch = [&ctx, fn = r.batch](std::span<const mqtt::Message> m, mqtt::BatchRun& run) { fn(ctx, m, run); };
    }
    table.push_back(std::move(s));
  }
  return table;
}

}  // namespace tarnvale::handlers
