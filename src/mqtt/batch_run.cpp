#include "mqtt/batch_run.h"

#include "logging/logger.h"
#include "logging/subject.h"
#include "protocol/topic.h"

namespace tarnvale::mqtt {

BatchRun::BatchRun(metrics::Metrics& metrics, std::span<const Message> messages)
    : metrics_(metrics), messages_(messages), failed_(messages.size(), false) {
  for (const auto& m : messages_) metrics_.messageReceived(m.topic);
}

BatchRun::~BatchRun() {
  for (const bool failed : failed_) {
    if (failed) metrics_.handlerFailed();
  }
}

void BatchRun::as(std::size_t index, const std::function<void()>& step) {
  const Message& message = messages_[index];
  const logging::SubjectScope subject(protocol::getAreaRoleDevIdFromTopic(message.topic).devId, message.topic);
  const std::uint64_t errorsBefore = logging::errorEntriesOnThisThread();
  step();
  if (logging::errorEntriesOnThisThread() != errorsBefore) failed_[index] = true;
}

}  // namespace tarnvale::mqtt
