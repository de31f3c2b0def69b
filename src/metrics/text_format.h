#pragma once
// A snapshot in the Prometheus text exposition format (version 0.0.4), every
// name prefixed "tarnvale_".
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace tarnvale::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string renderText(const Snapshot& s);

}  // namespace tarnvale::metrics
