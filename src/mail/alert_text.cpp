/*
 * Builds the subject and body texts of alert mails from device data. The placeholder count decides
 * whether a subject format is valid; composeSubject doesn't check it again. composeBody adds its
 * trailing lines without limiting the body, which is cutBody's separate job.
 */
#include "mail/alert_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/local_time.h"
#include "common/utf8.h"

namespace tarnvale::mail {
namespace {
constexpr std::string_view kPlaceholder = "%s";
}  // namespace

int countPlaceholders(std::string_view format) {
  int count = 0;
  for (auto pos = format.find(kPlaceholder); pos != std::string_view::npos;
       pos = format.find(kPlaceholder, pos + kPlaceholder.size())) {
    ++count;
  }
  return count;
}

bool isValidSubjectFormat(std::string_view format) { return countPlaceholders(format) == 2; }

std::string composeSubject(std::string_view format, std::string_view area, std::string_view devId) {
  // Area and device id come from the device: they are copied, never used as
  // a format themselves.
  const std::string_view operands[] = {utf8Prefix(area, kSubjectFieldLimit), utf8Prefix(devId, kSubjectFieldLimit)};
  std::string subject;
  subject.reserve(format.size() + operands[0].size() + operands[1].size());
  std::size_t next = 0;
  while (true) {
    // Only the unread rest of the format is searched, so a "%s" inside an area or device id stays
    // text. Once both operands are used, so does a third "%s".
    const auto pos = next < std::size(operands) ? format.find(kPlaceholder) : std::string_view::npos;
    if (pos == std::string_view::npos) {
      subject.append(format);
      break;
    }
    subject.append(format.substr(0, pos)).append(operands[next++]);
    format.remove_prefix(pos + kPlaceholder.size());
  }
  std::erase_if(subject, [](char c) { return c == '\r' || c == '\n'; });
  return subject;
}

std::string composeBody(std::string_view body, std::string_view timestamp, std::uint64_t suppressed) {
  std::string full;
  // 64 covers the fixed text: 29 bytes, plus at most 33 for the count line with 20 digits.
  full.reserve(body.size() + timestamp.size() + 64);
  full.append(body).append("\n\nFrom: tarnvale\nTimestamp: ").append(timestamp).append("\n");
  if (suppressed > 0) full.append(fmt::format("Suppressed: {}\n", suppressed));
  return full;
}

std::string cutBody(std::string body, std::size_t limit) {
  if (body.size() <= limit) return body;
  // With limit 4096 and a two-byte character starting at offset 4095, the cut is 4095; a 5000-byte
  // body then reports 905 left out. The note comes on top of the limit.
  const std::size_t cut = utf8Prefix(body, limit).size();
  const std::size_t left = body.size() - cut;
  body.resize(cut);
  body.shrink_to_fit();
  body.append(fmt::format("\n[{} bytes left out]", left));
  return body;
}

std::string localTimestamp(std::chrono::system_clock::time_point when) {
  return formatLocalTime(when, "%Y-%m-%d %H:%M:%S");
}

}  // namespace tarnvale::mail
