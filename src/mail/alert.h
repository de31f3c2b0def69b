#pragma once
// Alert mail: every alert the service raises goes out through sendMail.
#include <string_view>

#include "common/error.h"

namespace tarnvale::mail {

// Composes one alert for the area and device id of `topic` and sends it to
// the built-in recipients (config::alertRecipients()), in order. `subjectFormat` holds exactly two "%s" (area, device
// id); otherwise the error is "wrong subject format" and nothing is sent. `cmd` is accepted and not used. A sender
// error is returned unchanged; nothing is retried.
MaybeError sendMail(std::string_view topic, std::string_view cmd, std::string_view subjectFormat,
                    std::string_view body);

}  // namespace tarnvale::mail
