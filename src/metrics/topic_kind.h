#pragma once
// The kind of a device message, named by its topic's words after the area,
// role segment and device id ("notify/boot"); the file kind segment of the
// policy file topics is left out so that the label set stays small.
#include <array>
#include <cstddef>
#include <string_view>

namespace tarnvale::metrics {

inline constexpr std::array<std::string_view, 8> kTopicKinds = {
    "notify/boot",
    "report/config",
    "notify/config/md5",
    "report/config/md5",
    "report/file/md5",
    "cmd/file/content/md5",
    "notify/network/modem/revision",
    "other",
};

// Index into kTopicKinds; topics of no known kind give the index of "other".
std::size_t topicKindIndex(std::string_view topic);

}  // namespace tarnvale::metrics
