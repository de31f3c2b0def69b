#include "db/database.h"

namespace tarnvale::db {

MaybeError Init() { return std::nullopt; }

}  // namespace tarnvale::db
