#pragma once
// The statements of a boot, as text for one multi-statement round trip.
// Values come in already quoted by the connection, or as "?" for the text
// that diagnostics show.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarnvale::store {

// One boot's values, each an SQL literal (or "?").
struct BootValues {
  std::string_view devId;
  std::string_view uuid;
  std::string_view updatedAt;
};

// The boot row updated only when the device is registered (its first row
// has a device id that is not empty), then the device read: two statements.
std::string bootStatements(const BootValues& boot);

// A device's first boot row, under a named lock of that device so that two
// writers (threads or instances) never both insert one: four statements
// that leave in session variables named with `suffix` whether the lock was
// held, how many rows there were and the UUID stored, and that write the
// row (inserted when there was none, updated when another writer made it
// with another UUID) only while the lock is held.
std::string firstBootStatements(const BootValues& boot, std::string_view suffix);
// The session variables above and the lock let go: one row, three columns
// per device, in the order of `boots`.
std::string firstBootRelease(std::span<const BootValues> boots, std::span<const std::string> suffixes);

// A batch run as one transaction: the statements `body` wrapped so that
// it reads committed rows only (no gap locks, and every plain read sees
// what other writers committed under their locks) and ends with COMMIT.
std::string inTransaction(std::string_view body);
// Outcomes that inTransaction adds before the body's own.
inline constexpr std::size_t kTransactionLead = 2;

}  // namespace tarnvale::store
