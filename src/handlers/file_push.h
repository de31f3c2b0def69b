#pragma once
#include <chrono>
#include <string>

#include "handlers/file_sync.h"

namespace tarnvale::handlers {

// The push task: up to three publishes of `content` on `topic` about one
// second apart, ending early on the device's acknowledgement or at
// `deadline`; an alert mail after the third unacknowledged attempt. Releases
// the push lock of `sync`, which the caller holds, on every way out.
void syncKeldevFile(std::chrono::steady_clock::time_point deadline, fileSync& sync, const std::string& topic,
                    const std::string& content);

}  // namespace tarnvale::handlers
