/*
 * Counts a batch's messages as received on construction and its failures on destruction. One flag
 * per message makes several failed steps count once, and a later successful step does not clear
 * it.
 */
#include "mqtt/batch_run.h"

#include "logging/subject.h"

namespace tarnvale::mqtt {

BatchRun::BatchRun(metrics::Metrics& metrics, std::span<const Message> messages)
    : metrics_(metrics), messages_(messages), failed_(messages.size(), false) {
  for (const auto& m : messages_) metrics_.messageReceived(m.kind());
}

BatchRun::~BatchRun() {
  for (const bool failed : failed_) {
    if (failed) metrics_.handlerFailed();
  }
}

void BatchRun::as(std::size_t index, const std::function<Outcome()>& step) {
  const Message& message = messages_[index];
  const logging::SubjectScope subject(message.from().devId(), message.topic);
  if (step().isError()) failed_[index] = true;
}

}  // namespace tarnvale::mqtt
