#pragma once
// The device a log line concerns. Whoever handles one device's message sets
// a scope on its thread; under journald every entry written meanwhile
// carries TARNVALE_DEVICE and TARNVALE_TOPIC, so that
// `journalctl -u tarnvale TARNVALE_DEVICE=A7` shows one device's story.
#include <string>
#include <string_view>

namespace tarnvale::logging {

struct Subject {
  std::string device;  // empty: the line concerns no one device
  std::string topic;
};

// The subject of the lines written on this thread now.
const Subject& currentSubject();

// Sets this thread's subject for its lifetime, then restores the one before.
class SubjectScope {
 public:
  SubjectScope(std::string_view device, std::string_view topic);
  ~SubjectScope();
  SubjectScope(const SubjectScope&) = delete;
  SubjectScope& operator=(const SubjectScope&) = delete;

 private:
  Subject previous_;
};

}  // namespace tarnvale::logging
