#pragma once
#include <chrono>
#include <stop_token>
#include <string>

#include "handlers/context.h"

namespace tarnvale::handlers {

// The push task: up to three publishes of `content` on `topic` about one
// second apart, ending early on the device's acknowledgement (a token in
// `sync`), at `deadline`, or on a stop request; an alert after the third
// unacknowledged attempt.
void syncKeldevFile(Context& ctx, std::chrono::steady_clock::time_point deadline, fileSync& sync,
                    const std::string& topic, const std::string& content, const std::stop_token& stop);

}  // namespace tarnvale::handlers
