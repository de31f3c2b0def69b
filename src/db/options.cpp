/*
 * Applies client options in list order, stopping at the first non-zero return; options set before
 * it stay on the handle.
 */
#include "db/options.h"

#include <fmt/format.h>

namespace tarnvale::db {

MaybeError setOptions(MYSQL* handle, std::initializer_list<Option> options) {
  for (const auto& o : options) {
    if (mysql_options(handle, o.option, o.value) != 0) {
      return Error(fmt::format("database client refused the option {}", o.name));
    }
  }
  return std::nullopt;
}

}  // namespace tarnvale::db
