#pragma once
// One log call as one journal entry, through the journal's native protocol
// (sd_journal_sendv): the whole text as MESSAGE, line breaks kept inside it,
// with PRIORITY, CODE_FILE, CODE_LINE, CODE_FUNC, SYSLOG_IDENTIFIER and,
// when the line concerns one device, TARNVALE_DEVICE and TARNVALE_TOPIC.
// A device's payload with line breaks can then never look like lines of
// the service's own.
#include <string_view>

#include "logging/level.h"
#include "logging/subject.h"

namespace tarnvale::logging {

struct JournalEntry {
  Level level;
  std::string_view text;  // the rendered line; trailing line breaks are dropped
  std::string_view file;  // the caller's source path
  int line;
  std::string_view function;
  const Subject& subject;
};

// The source path as CODE_FILE shows it: from "src/" on when the path has
// that folder, else as it is.
std::string_view codeFile(std::string_view path);

// Whether journald's native socket (/run/systemd/journal/socket) is there.
// The library drops entries silently when it is not, so the logger asks
// once, when it learns that standard error is the journal stream.
bool journalSocketPresent();

// Sends the entry to the journal's socket; false when it was refused (the
// caller then writes the line to the stream instead).
bool sendJournalEntry(const JournalEntry& entry);

}  // namespace tarnvale::logging
