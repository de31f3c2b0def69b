// Policy file push: a differing digest report starts a push task that
// publishes the stored file up to three times until the device acknowledges
// the digest of what it received.
#include <fmt/format.h>

#include <string>

#include "handlers/file_push.h"
#include "handlers/file_sync.h"
#include "handlers/handlers.h"
#include "handlers/preamble.h"
#include "logging/logger.h"
#include "logging/subject.h"
#include "mqtt/pub.h"
#include "protocol/topic.h"

namespace tarnvale::handlers {
namespace {

// What both handlers find out about a file message before they act on it:
// the file kind from the sixth topic segment and the stored digest.
struct FileMessage {
  DeviceTopic topic;
  const FileKind* kind = nullptr;
  model::Device device;
  std::string storedDigest;
};

// The error's text is the line the calling handler logs.
struct Inspection {
  Result<FileMessage> file;
  // What the message got wrong (its topic, file kind or device) refuses it;
  // a failure of the store fails it.
  mqtt::Outcome outcome() const {
    return storeFailed ? mqtt::Outcome::failed(*file.error) : mqtt::Outcome::refused(file.error->text());
  }
  bool storeFailed = false;
};

Inspection inspect(Context& ctx, const mqtt::Message& message) {
  FileMessage file;
  file.topic = deviceTopicOf(message);
  const std::string& devId = file.topic.from.devId;
  // Only the file topics' kinds reach here; anything else is no file message.
  if (message.kind() != protocol::TopicKind::FileMd5Report && message.kind() != protocol::TopicKind::FileContentMd5) {
    return {{{}, Error(fmt::format("topic {} format error\n", message.topic))}};
  }
  file.kind = fileSyncs(message.from().fileKind());
  if (file.kind == nullptr) return {{{}, Error(fmt::format("unknown file {}.json\n", message.from().fileKind()))}};
  auto device = ctx.store.GetDeviceByDevId(devId);
  if (device.error) return {{{}, device.error}, true};
  file.device = std::move(device.value);
  const auto digest = file.device.ConfigMd5s.find(std::string(file.kind->documentName));
  if (digest == file.device.ConfigMd5s.end()) {
    return {{{}, Error(fmt::format("{} {} md5 inexistence\n", devId, file.kind->key))}};
  }
  file.storedDigest = digest->second;
  return {{std::move(file), std::nullopt}};
}

}  // namespace

void syncKeldevFile(Context& ctx, PushStep step, const std::string& topic, const std::string& content) {
  switch (step) {
    case PushStep::Send: mqtt::pub(ctx.publisher, topic, 2, false, std::string_view(content)); return;
    case PushStep::Acknowledged:
      ctx.metrics.pushAcknowledged();
      TV_INFO("keldev updates config finished");
      return;
    case PushStep::TimedOut:
      ctx.metrics.pushGivenUp();
      TV_ERROR("keldev updates config timeout for 20s");
      return;
    case PushStep::GivenUp:
      ctx.metrics.pushGivenUp();
      ctx.alerts.raise({topic, "", "同步错误：%s下的%s聚合配置同步错误", ""});
      return;
  }
}

mqtt::Outcome prFileMd5Handle(Context& ctx, const mqtt::Message& message) {
  logEntry(message, Entry::TopicAndPayload, logging::CallSite::here());
  const auto inspected = inspect(ctx, message);
  if (inspected.file.error) {
    TV_ERROR("{}", inspected.file.error->text());
    return inspected.outcome();
  }
  const FileMessage* file = &inspected.file.value;
  if (message.payload == file->storedDigest) return mqtt::Outcome::handled();

  const auto& from = file->topic.from;
  std::string topic = protocol::CustomTopic(from.devId, from.role, from.area, file->kind->builder);
  const auto document = file->device.Configs.find(std::string(file->kind->documentName));
  std::string content = document == file->device.Configs.end() ? std::string() : document->second;

  // One push per device and file kind at a time, in this process and across
  // instances, whatever area or role level the report came under; a report
  // meanwhile waits for the device to report again. The push still goes to
  // the topic the report came on.
  const std::string& devId = file->topic.from.devId;
  if (ctx.pushes.running(file->topic.device, file->kind->key)) {
    TV_INFO("{} {} push is running, report dropped", file->topic.device, file->kind->key);
    return mqtt::Outcome::handled();
  }
  if (ctx.pushes.full()) {
    ctx.metrics.pushDroppedWhileFull();
    if (ctx.pushes.droppedWhileFull()) {
      TV_WARN("{} {} report dropped: {} pushes are running, the most maxPushes allows", file->topic.device,
              file->kind->key, ctx.pushes.running());
    }
    return mqtt::Outcome::handled();
  }
  auto lease = ctx.pushLocks.tryLock(devId, file->kind->key);
  if (lease.error) {
    TV_ERROR("{}", lease.error->text());
    return mqtt::Outcome::failed(*lease.error);
  }
  // The lease lives as long as the push: its lock is let go on every way out.
  bool started = false;
  if (lease.value) {
    // The push's lines concern the device of the message that started it.
    auto step = [&ctx, topic = std::move(topic), content = std::move(content),
                 subject = logging::currentSubject()](PushStep s) {
      const logging::SubjectScope scope(subject.device, subject.topic);
      syncKeldevFile(ctx, s, topic, content);
    };
    started = ctx.pushes.start(file->topic.device, file->kind->key, {std::move(step), std::move(lease.value)});
  }
  if (started) ctx.metrics.pushStarted();
  if (!started) TV_INFO("{} {} push is running, report dropped", file->topic.device, file->kind->key);
  return mqtt::Outcome::handled();
}

mqtt::Outcome pcFileContentMd5Handle(Context& ctx, const mqtt::Message& message) {
  logEntry(message, Entry::TopicAndPayload, logging::CallSite::here());
  const auto inspected = inspect(ctx, message);
  if (inspected.file.error) {
    TV_ERROR("{}", inspected.file.error->text());
    return inspected.outcome();
  }
  const FileMessage* file = &inspected.file.value;
  if (message.payload != file->storedDigest) return mqtt::Outcome::handled();
  if (!ctx.pushes.acknowledge(file->topic.device, file->kind->key)) {
    TV_DEBUG("{} acknowledges no running push of {}", file->topic.from.devId, file->kind->documentName);
  }
  return mqtt::Outcome::handled();
}

}  // namespace tarnvale::handlers
