/*
 * Splits the option text into account names and decides from that list whether a subscription is
 * refused: ordinary filters pass, shared ones need a listed name.
 */
#include "share_guard/share_policy.h"

#include <algorithm>

namespace tarnvale::share_guard {

bool isSharedFilter(std::string_view filter) { return filter.starts_with("$share/"); }

std::optional<SharePolicy> SharePolicy::parse(std::string_view accounts) {
  constexpr std::string_view kBlanks = " \t";
  SharePolicy policy;
  for (auto at = accounts.find_first_not_of(kBlanks); at != std::string_view::npos;
       at = accounts.find_first_not_of(kBlanks, at)) {
    // The last name may have no blank after it: npos is then cut to the size. "a bc" gives [0,1)
    // and [2,4).
    const auto end = std::min(accounts.find_first_of(kBlanks, at), accounts.size());
    policy.accounts_.emplace_back(accounts.substr(at, end - at));
    at = end;
  }
  if (policy.accounts_.empty()) return std::nullopt;
  return policy;
}

bool SharePolicy::refuses(const char* username, std::string_view filter) const {
  if (!isSharedFilter(filter)) return false;
  // Must come before the search, as a string_view cannot be built from null.
  if (username == nullptr) return true;
  return std::find(accounts_.begin(), accounts_.end(), std::string_view(username)) == accounts_.end();
}

}  // namespace tarnvale::share_guard
