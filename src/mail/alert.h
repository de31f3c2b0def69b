#pragma once
// Alert mail: every alert the service raises goes out through sendMail.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "mail/sender.h"

namespace tarnvale::mail {

// The subject of an alert's mail: `subjectFormat` (valid, see
// isValidSubjectFormat) with the area and device id of `topic`.
std::string alertSubject(std::string_view subjectFormat, std::string_view topic);

// Composes one alert for the area and device id of `topic` and sends it to
// the sender's recipients, in order.
// `subjectFormat` holds exactly two "%s" (area, device id); otherwise the
// error is "wrong subject format" and nothing is sent. `cmd` is accepted and
// not used. A sender error is returned unchanged; nothing is retried.
// `raisedAt` is the moment the body's timestamp tells; `suppressed` > 0 adds
// the count of an alert window's repeats (see composeBody).
MaybeError sendMail(const Sender& sender, std::string_view topic, std::string_view cmd, std::string_view subjectFormat,
                    std::string_view body, Clock::wall_time_point raisedAt, std::stop_token stop = {},
                    std::uint64_t suppressed = 0);

}  // namespace tarnvale::mail
