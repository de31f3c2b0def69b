#pragma once
// Coordination of policy file pushes: at most one push per device and file
// kind at a time, each with its own acknowledgement token, and push tasks on
// threads that are owned, stoppable and joined.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/topic.h"

namespace tarnvale::handlers {

// One running push's acknowledgement queue, which holds at most one token.
class fileSync {
 public:
  void acknowledge();
  // Takes the token without waiting; false when there is none.
  bool takeToken();

 private:
  std::mutex mu_;
  bool token_ = false;  // guarded by mu_
};

// One file kind: its key, document name and push topic builder.
struct FileKind {
  std::string_view key;
  std::string_view documentName;
  protocol::TopicBuilder builder;
};

// The fixed table of the three file kinds ("fib", "nat", "firewall"); null
// for any other key.
const FileKind* fileSyncs(std::string_view key);

// "area/role segment/device id" of a topic: the device a push goes to and an
// acknowledgement comes from.
std::string deviceOfTopic(std::string_view topic);

class FilePushes {
 public:
  using Task = std::function<void(fileSync& sync, const std::stop_token& stop)>;

  FilePushes() = default;
  // Asks every running push to stop and waits for them.
  ~FilePushes();
  FilePushes(const FilePushes&) = delete;
  FilePushes& operator=(const FilePushes&) = delete;

  // Runs `task` on a thread of its own as the push of `kind` to `device`,
  // unless one is running already: then false, and nothing starts. The push
  // ends when the task returns.
  bool start(const std::string& device, std::string_view kind, Task task);
  // An acknowledgement from `device` for `kind` counts for the push of that
  // kind to that device only; false when none is running.
  bool acknowledge(const std::string& device, std::string_view kind);
  std::size_t running() const;
  bool running(const std::string& device, std::string_view kind) const;

 private:
  struct Push {
    fileSync sync;
    std::jthread thread;
  };
  void finish(const std::string& key);
  void joinFinished();

  mutable std::mutex mu_;
  std::condition_variable allDone_;
  std::map<std::string, std::unique_ptr<Push>> running_;  // by device and kind; guarded by mu_
  std::vector<std::unique_ptr<Push>> finished_;           // ended, not yet joined; guarded by mu_
};

}  // namespace tarnvale::handlers
