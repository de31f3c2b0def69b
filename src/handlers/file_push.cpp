// Policy file push: a differing digest report starts a push task that
// publishes the stored file up to three times until the device acknowledges
// the digest of what it received.
#include <chrono>
#include <string>
#include <thread>

#include "handlers/file_push.h"
#include "handlers/file_sync.h"
#include "handlers/handlers.h"
#include "logging/logger.h"
#include "mail/alert.h"
#include "metrics/metrics.h"
#include "mqtt/pub.h"
#include "protocol/topic.h"
#include "service/db.h"

namespace tarnvale::handlers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr auto kAttemptPause = std::chrono::seconds(1);
constexpr auto kPushDeadline = std::chrono::seconds(20);

// What both handlers find out about a file message before they act on it:
// the file kind from the sixth topic segment and the stored digest.
struct FileMessage {
  std::string devId;
  const FileKind* kind = nullptr;
  model::Device device;
  std::string storedDigest;
};

std::optional<FileMessage> inspect(const mqtt::Message& message) {
  FileMessage file;
  file.devId = protocol::getAreaRoleDevIdFromTopic(message.topic).devId;
  const auto segments = protocol::splitTopic(message.topic);
  if (segments.size() < 6) {
    TV_ERROR("topic {} format error\n", message.topic);
    return std::nullopt;
  }
  file.kind = fileSyncs(segments[5]);
  if (file.kind == nullptr) {
    TV_ERROR("unknown file {}.json\n", segments[5]);
    return std::nullopt;
  }
  auto device = service::store().GetDeviceByDevId(file.devId);
  if (device.error) {
    TV_ERROR("{}", device.error->text());
    return std::nullopt;
  }
  file.device = std::move(device.value);
  const auto digest = file.device.ConfigMd5s.find(std::string(file.kind->documentName));
  if (digest == file.device.ConfigMd5s.end()) {
    TV_ERROR("{} {} md5 inexistence\n", file.devId, file.kind->key);
    return std::nullopt;
  }
  file.storedDigest = digest->second;
  return file;
}

}  // namespace

void syncKeldevFile(Clock::time_point deadline, fileSync& sync, const std::string& topic, const std::string& content) {
  struct ReleaseOnExit {
    fileSync& sync;
    ~ReleaseOnExit() {
      sync.endPush();
      sync.unlock();
    }
  } release{sync};

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    mqtt::pub(topic, 2, false, std::string_view(content));
    std::this_thread::sleep_for(kAttemptPause);
    if (sync.takeToken()) {
      metrics::pushAcknowledged();
      TV_INFO("keldev updates config finished");
      return;
    }
    if (Clock::now() >= deadline) {
      metrics::pushGivenUp();
      TV_ERROR("keldev updates config timeout for 20s");
      return;
    }
  }
  metrics::pushGivenUp();
  if (auto err = mail::sendMail(topic, "", "同步错误：%s下的%s聚合配置同步错误", "")) {
    TV_ERROR("{}", err->text());
  }
}

void prFileMd5Handle(const mqtt::Message& message) {
  TV_INFO("{}\n{}", message.topic, message.payload);
  const auto file = inspect(message);
  if (!file) return;
  if (message.payload == file->storedDigest) return;
  // One push per file kind at a time; a report meanwhile waits for the
  // device to report again.
  fileSync& sync = file->kind->sync;
  if (!sync.tryLock()) return;

  const auto deadline = Clock::now() + kPushDeadline;
  const auto from = protocol::getAreaRoleDevIdFromTopic(message.topic);
  std::string topic = protocol::CustomTopic(from.devId, from.role, from.area, file->kind->builder);
  const auto document = file->device.Configs.find(std::string(file->kind->documentName));
  std::string content = document == file->device.Configs.end() ? std::string() : document->second;

  sync.beginPush(deviceOfTopic(topic));
  metrics::pushStarted();
  std::thread([deadline, &sync, topic = std::move(topic), content = std::move(content)] {
    syncKeldevFile(deadline, sync, topic, content);
  }).detach();
}

void pcFileContentMd5Handle(const mqtt::Message& message) {
  TV_INFO("{}\n{}", message.topic, message.payload);
  const auto file = inspect(message);
  if (!file) return;
  if (message.payload != file->storedDigest) return;
  if (!file->kind->sync.acknowledge(deviceOfTopic(message.topic))) {
    TV_DEBUG("{} acknowledges no running push of {}", file->devId, file->kind->documentName);
  }
}

}  // namespace tarnvale::handlers
