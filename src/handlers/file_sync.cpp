#include "handlers/file_sync.h"

#include <array>
#include <utility>

#include "logging/subject.h"

namespace tarnvale::handlers {

void fileSync::acknowledge() {
  std::lock_guard lock(mu_);
  token_ = true;
}

bool fileSync::takeToken() {
  std::lock_guard lock(mu_);
  return std::exchange(token_, false);
}

namespace {
const std::array<FileKind, 3> kFileKinds{{
    {"fib", "fib.json", protocol::TCfileFibContent},
    {"nat", "nat.json", protocol::TCfileNatContent},
    {"firewall", "firewall.json", protocol::TCfileFirewallContent},
}};

std::string pushKey(std::string_view device, std::string_view kind) {
  std::string key(device);
  key.append(" ").append(kind);
  return key;
}
}  // namespace

const FileKind* fileSyncs(std::string_view key) {
  for (const auto& kind : kFileKinds) {
    if (kind.key == key) return &kind;
  }
  return nullptr;
}

std::string deviceOfTopic(std::string_view topic) {
  const auto segments = protocol::splitTopic(topic);
  if (segments.size() < 3) return {};
  std::string device;
  device.append(segments[0]).append("/").append(segments[1]).append("/").append(segments[2]);
  return device;
}

FilePushes::~FilePushes() {
  std::unique_lock lock(mu_);
  for (auto& [key, push] : running_) push->thread.request_stop();
  allDone_.wait(lock, [this] { return running_.empty(); });
  lock.unlock();
  joinFinished();
}

bool FilePushes::start(const std::string& device, std::string_view kind, Task task) {
  joinFinished();
  const std::string key = pushKey(device, kind);
  std::lock_guard lock(mu_);
  if (running_.contains(key)) return false;
  auto push = std::make_unique<Push>();
  Push& p = *push;
  running_.emplace(key, std::move(push));
  // The thread starts under the lock, so it cannot finish (which takes the
  // lock) before it is in the table.
  // The push's lines concern the device of the message that started it.
  p.thread = std::jthread(
      [this, key, &p, task = std::move(task), subject = logging::currentSubject()](const std::stop_token& stop) {
        const logging::SubjectScope scope(subject.device, subject.topic);
        task(p.sync, stop);
        finish(key);
      });
  return true;
}

void FilePushes::finish(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = running_.find(key);
  finished_.push_back(std::move(it->second));
  running_.erase(it);
  allDone_.notify_all();
}

void FilePushes::joinFinished() {
  std::vector<std::unique_ptr<Push>> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(finished_);
  }
  // Their threads have left the table and only return now: joining is brief.
}

bool FilePushes::acknowledge(const std::string& device, std::string_view kind) {
  std::lock_guard lock(mu_);
  auto it = running_.find(pushKey(device, kind));
  if (it == running_.end()) return false;
  it->second->sync.acknowledge();
  return true;
}

bool FilePushes::running(const std::string& device, std::string_view kind) const {
  std::lock_guard lock(mu_);
  return running_.contains(pushKey(device, kind));
}

std::size_t FilePushes::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace tarnvale::handlers
