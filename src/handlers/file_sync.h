#pragma once
// Coordination of policy file pushes: one push per file kind at a time, and
// an acknowledgement queue of one token per kind.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/topic.h"

namespace tarnvale::handlers {

class fileSync {
 public:
  // The push lock: taken by the report handler without waiting, released by
  // the push task, so it is a flag rather than a thread-owned mutex.
  bool tryLock() { return !mu_.test_and_set(std::memory_order_acquire); }
  void unlock() { mu_.clear(std::memory_order_release); }

  // A push to `device` (its "area/role segment/device id") starts: tokens
  // left by earlier acknowledgements are discarded.
  void beginPush(std::string device);
  void endPush();

  // An acknowledgement from `device` counts only for the running push to
  // that same device; the queue holds at most one token. False when no push
  // to that device is running.
  bool acknowledge(std::string_view device);
  // Takes the token without waiting; false when there is none.
  bool takeToken();

 private:
  std::atomic_flag mu_ = ATOMIC_FLAG_INIT;
  std::mutex queueMu_;
  std::optional<std::string> pushTarget_;  // guarded by queueMu_
  bool token_ = false;                     // guarded by queueMu_
};

// One file kind: its key, document name, push topic builder and coordinator.
struct FileKind {
  std::string_view key;
  std::string_view documentName;
  protocol::TopicBuilder builder;
  fileSync& sync;
};

// The fixed table of the three file kinds ("fib", "nat", "firewall"); null
// for any other key. Built before main, read without a lock.
const FileKind* fileSyncs(std::string_view key);

// "area/role segment/device id" of a topic: what ties an acknowledgement to
// the push it answers.
std::string deviceOfTopic(std::string_view topic);

}  // namespace tarnvale::handlers
