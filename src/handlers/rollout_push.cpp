#include "handlers/rollout_push.h"

#include <fmt/format.h>

#include <utility>

#include "handlers/file_push.h"
#include "logging/subject.h"
#include "protocol/topic.h"

namespace tarnvale::handlers {

Result<bool> startRolloutPush(Context& ctx, const RolloutTarget& target, const FileKind& kind,
                              const std::function<Result<std::string>()>& prepare,
                              std::function<void(PushStep)> ended) {
  std::string topic = protocol::CustomTopic(target.devId, target.role, target.area, kind.builder);
  // The name a report's or an acknowledgement's topic gives the push.
  const char* segment = protocol::roleSegmentOf(target.role);
  const std::string device = fmt::format("{}/{}/{}", target.area, segment != nullptr ? segment : "+", target.devId);
  // A push of that kind to the device, or the most pushes that may run: the
  // rollout tries again on a later turn, with nothing prepared.
  if (ctx.pushes.running(device, kind.key) || ctx.pushes.full()) return {false, std::nullopt};
  auto lease = ctx.pushLocks.tryLock(target.devId, kind.key);
  if (lease.error) return {false, std::move(lease.error)};
  if (!lease.value) return {false, std::nullopt};
  auto content = prepare();
  if (content.error) return {false, std::move(content.error)};

  auto step = [&ctx, topic, content = std::move(content.value), ended = std::move(ended),
               devId = target.devId](PushStep s) {
    const logging::SubjectScope scope(devId, topic);
    syncKeldevFile(ctx, s, topic, content);
    if (s != PushStep::Send) ended(s);
  };
  const logging::SubjectScope scope(target.devId, topic);
  const bool started = ctx.pushes.start(device, kind.key, {std::move(step), std::move(lease.value)});
  if (started) ctx.metrics.pushStarted();
  return {started, std::nullopt};
}

}  // namespace tarnvale::handlers
