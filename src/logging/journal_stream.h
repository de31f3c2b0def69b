#pragma once
// Under systemd, standard error may be a stream into the journal. journald
// then reads a leading "<N>" on each line as that line's syslog priority and
// strips it, so the operator still reads the line unchanged. Anywhere else
// (terminal, file, pipe) lines are written as they are.
#include <string>
#include <string_view>

#include "logging/level.h"

namespace tarnvale::logging {

// True when `fd` is the stream named by JOURNAL_STREAM ("device:inode").
bool isJournalStream(int fd);
// As above, against an explicit JOURNAL_STREAM value (null: unset).
bool isJournalStream(int fd, const char* journalStream);

// The syslog priority of a level: panic and fatal 2 (critical), error 3,
// warning 4, info 6, debug and trace 7.
int syslogPriority(Level level);

// Appends `text` to `out` with "<N>" before every line, so that each line of
// an entry that spans several lines gets the entry's priority (and a line
// that happens to begin with "<digit>" is not mistaken for a prefix).
void appendWithPriority(Level level, std::string_view text, std::string& out);

}  // namespace tarnvale::logging
