#pragma once
// The texts of an alert mail: subject from a format and a topic's area and
// device id, body with the service's sender line and a timestamp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvale::mail {

// Non-overlapping occurrences of "%s", counted from the left.
int countPlaceholders(std::string_view format);

// An alert subject format holds exactly two "%s": area, then device id.
bool isValidSubjectFormat(std::string_view format);

// Area and device id come from a topic, which may be 64 KiB long: at most
// this many bytes of each go into a subject, which keeps it on one SMTP
// line (998 bytes) and bounded.
inline constexpr std::size_t kSubjectFieldLimit = 200;

// The format with its first "%s" replaced by `area` and its second by
// `devId`, as literal text, each cut to `kSubjectFieldLimit` bytes where a
// UTF-8 character begins, and every CR and LF removed, so the subject stays
// one header line whatever the topic holds. Expects a valid format.
std::string composeSubject(std::string_view format, std::string_view area, std::string_view devId);

// "<body>\n\nFrom: tarnvale\nTimestamp: <timestamp>\n", followed by
// "Suppressed: <suppressed>\n" when an alert window counted repeats.
std::string composeBody(std::string_view body, std::string_view timestamp, std::uint64_t suppressed = 0);

// Alert bodies quote device data (a reported revision list may be
// megabytes): at most this many of its bytes are mailed and queued.
inline constexpr std::size_t kBodyLimit = 4096;

// `body` unchanged when it fits `limit`; else its first bytes up to `limit`,
// cut where a UTF-8 character begins, and a line
// "[<n> bytes left out]" naming how many bytes were dropped.
std::string cutBody(std::string body, std::size_t limit = kBodyLimit);

// The local time of `when` as "YYYY-MM-DD HH:MM:SS".
std::string localTimestamp(std::chrono::system_clock::time_point when);

}  // namespace tarnvale::mail
