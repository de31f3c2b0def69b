#pragma once
// Alert mail: every alert the service raises goes out through sendMail.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarnvale::mail {

// The built-in recipients of every alert, in order.
const std::vector<std::string>& alertRecipients();

// Composes one alert for the area and device id of `topic` and sends it to
// alertRecipients(). `subjectFormat` holds exactly two "%s" (area, device id);
// otherwise the error is "wrong subject format" and nothing is sent. `cmd` is
// accepted and not used. A sender error is returned unchanged; nothing is
// retried.
MaybeError sendMail(std::string_view topic, std::string_view cmd, std::string_view subjectFormat,
                    std::string_view body);

}  // namespace tarnvale::mail
