#pragma once
// Who may subscribe to shared filters ($share/<group>/<filter>). mosquitto
// 2.0 grants every SUBSCRIBE whatever its ACL file says, and a member of a
// share group takes its turn of the group's messages even when it may not
// read them: they are dropped, lost to the other members. So only the
// accounts named here (the service instances) may join any group.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::share_guard {

// True for a filter the broker treats as a shared subscription.
bool isSharedFilter(std::string_view filter);

class SharePolicy {
 public:
  // `accounts`: account names separated by blanks. None: no policy, since
  // refusing every shared subscription would silently starve the service.
  static std::optional<SharePolicy> parse(std::string_view accounts);

  // Whether a SUBSCRIBE to `filter` by `username` (null: no account) must
  // be refused; everything else is left to the ACL file.
  bool refuses(const char* username, std::string_view filter) const;

  const std::vector<std::string>& accounts() const { return accounts_; }

 private:
  std::vector<std::string> accounts_;
};

}  // namespace tarnvale::share_guard
