#include "handlers/rollout_push.h"

#include <fmt/format.h>

#include <memory>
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

  // The push counts as running while `prepare` writes, so that a report of
  // the file meanwhile leaves the new text alone; it sends what `prepare`
  // read back.
  auto content = std::make_shared<std::string>();
  auto step = [&ctx, topic, content, ended = std::move(ended), devId = target.devId](PushStep s) {
    const logging::SubjectScope scope(devId, topic);
    syncKeldevFile(ctx, s, topic, *content);
    if (s != PushStep::Send) ended(s);
  };
  const auto prepared = [&]() -> MaybeError {
    auto text = prepare();
    if (text.error) return text.error;
    *content = std::move(text.value);
    return std::nullopt;
  };
  const logging::SubjectScope scope(target.devId, topic);
  auto started = ctx.pushes.start(device, kind.key, {std::move(step), std::move(lease.value)}, prepared);
  if (started.value) ctx.metrics.pushStarted();
  return started;
}

}  // namespace tarnvale::handlers
