#include "store/boot_statements.h"

#include <fmt/format.h>

#include "db/named_lock.h"
#include "store/exact_id.h"

namespace tarnvale::store {
namespace {

// A device's first-boot lock: the digest of its id, as lock names are short.
std::string bootLockName(std::string_view devIdSql) { return db::lockNameOnKey("tarnvale.boot.", devIdSql); }

}  // namespace

std::string bootStatements(const BootValues& b) {
  return fmt::format(
      "UPDATE boot_msgs SET uuid = {1}, updated_at = {2} WHERE {3} "
      "AND (SELECT CHAR_LENGTH(dev_id) FROM devices WHERE {3} ORDER BY id LIMIT 1) > 0; "
      "SELECT dev_id, apply_from FROM devices WHERE {3} ORDER BY id LIMIT 1",
      b.devId, b.uuid, b.updatedAt, exactId("dev_id", b.devId));
}

// The check for a row is a plain read: a locking one (INSERT ... SELECT from
// the table) would take gap locks, and two first boots of neighbouring ids
// would deadlock. The lock is taken on the call's own connection: the row
// is written in the same session, in the same round trip.
std::string firstBootStatements(const BootValues& b, std::string_view suffix) {
  return fmt::format(
      "SELECT {4} INTO @tarnvale_boot_locked{3}; "
      "SELECT COUNT(*), MAX(uuid) INTO @tarnvale_boot_rows{3}, @tarnvale_boot_uuid{3} FROM boot_msgs "
      "WHERE {5}; "
      "INSERT INTO boot_msgs (dev_id, uuid, updated_at) SELECT {0}, {1}, {2} FROM DUAL "
      "WHERE @tarnvale_boot_locked{3} = 1 AND @tarnvale_boot_rows{3} = 0; "
      "UPDATE boot_msgs SET uuid = {1}, updated_at = {2} WHERE {5} "
      "AND @tarnvale_boot_locked{3} = 1 AND @tarnvale_boot_rows{3} > 0 AND NOT (@tarnvale_boot_uuid{3} <=> {1})",
      b.devId, b.uuid, b.updatedAt, suffix, db::getLockSql(bootLockName(b.devId), 10), exactId("dev_id", b.devId));
}

std::string firstBootRelease(std::span<const BootValues> boots, std::span<const std::string> suffixes) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < boots.size(); ++i) {
    if (i > 0) sql += ", ";
    fmt::format_to(std::back_inserter(sql),
                   "@tarnvale_boot_locked{1}, @tarnvale_boot_rows{1}, "
                   "IF(@tarnvale_boot_locked{1} = 1, {0}, NULL)",
                   db::releaseLockSql(bootLockName(boots[i].devId)), suffixes[i]);
  }
  return sql;
}

std::string inTransaction(std::string_view body) {
  return fmt::format("SET TRANSACTION ISOLATION LEVEL READ COMMITTED; START TRANSACTION; {}; COMMIT", body);
}

}  // namespace tarnvale::store
