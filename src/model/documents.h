#pragma once
// The seven configuration documents of a device: their names, the columns
// that hold them and the columns that hold their digests.
#include <array>
#include <optional>
#include <string_view>

namespace tarnvale::model {

inline constexpr std::array<std::string_view, 7> kDocumentNames{
    "kel.json", "kelmdm.json", "kelnet.json", "keldev.json", "fib.json", "nat.json", "firewall.json",
};
// Same order as kDocumentNames.
inline constexpr std::array<std::string_view, 7> kDocumentColumns{
    "kel", "kelmdm", "kelnet", "keldev", "fib", "nat", "firewall",
};
inline constexpr std::array<std::string_view, 7> kDigestColumns{
    "kel_md5", "kelmdm_md5", "kelnet_md5", "keldev_md5", "fib_md5", "nat_md5", "firewall_md5",
};

// The part of a document name before its first "." (the whole name without one).
std::string_view columnStem(std::string_view documentName);

// The index of the document column a name writes, or nullopt when its stem
// names no document column. Column names built into SQL come only from
// kDocumentColumns through this check, never from the name itself.
std::optional<std::size_t> documentIndex(std::string_view documentName);

}  // namespace tarnvale::model
