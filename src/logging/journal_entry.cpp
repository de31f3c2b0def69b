#include "logging/journal_entry.h"

#include <sys/stat.h>
#include <sys/uio.h>
// The location fields are the caller's, given below, not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <array>
#include <string>

#include "logging/journal_stream.h"

namespace tarnvale::logging {
namespace {

iovec field(const std::string& text) {
  return {const_cast<char*>(text.data()), text.size()};  // sd_journal_sendv only reads
}

}  // namespace

std::string_view codeFile(std::string_view path) {
  const auto src = path.rfind("/src/");
  return src == std::string_view::npos ? path : path.substr(src + 1);
}

bool journalSocketPresent() {
  struct stat st {};
  return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

bool sendJournalEntry(const JournalEntry& entry) {
  std::string_view text = entry.text;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Kept per thread: one entry costs no allocation once they have grown.
  thread_local std::string message, priority, file, line, function, device, topic;
  message.assign("MESSAGE=").append(text);
  priority.assign("PRIORITY=").append(std::to_string(syslogPriority(entry.level)));
  file.assign("CODE_FILE=").append(codeFile(entry.file));
  line.assign("CODE_LINE=").append(std::to_string(entry.line));
  function.assign("CODE_FUNC=").append(entry.function);
  static const std::string identifier = "SYSLOG_IDENTIFIER=tarnvale";
  std::array<iovec, 8> fields{field(message), field(priority), field(file),
                              field(line),    field(function), field(identifier)};
  int count = 6;
  if (!entry.subject.device.empty()) {
    // Both come from a device's topic: the native protocol carries any
    // bytes (a value with a line break goes in its length-prefixed form).
    device.assign("TARNVALE_DEVICE=").append(entry.subject.device);
    topic.assign("TARNVALE_TOPIC=").append(entry.subject.topic);
    fields[6] = field(device);
    fields[7] = field(topic);
    count = 8;
  }
  return sd_journal_sendv(fields.data(), count) >= 0;
}

}  // namespace tarnvale::logging
