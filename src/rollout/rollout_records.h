#pragma once
// A rollout and its devices as the database keeps them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rollout/batch_plan.h"
#include "rollout/rollout_state.h"

namespace tarnvale::rollout {

struct Rollout {
  std::uint64_t id = 0;
  std::string name;
  std::string docName;   // "fib.json", "nat.json" or "firewall.json"
  std::string document;  // the new text
  std::string digest;    // its MD5, 32 lowercase hex digits
  RolloutRules rules;
  RolloutState state = RolloutState::Running;
  std::uint32_t currentBatch = 0;
  std::uint32_t batches = 0;
  std::string leaseOwner;  // the instance that took it up last; empty: none yet, or let go
};

struct RolloutDevice {
  std::uint32_t position = 0;  // 0-based, the order of the batches
  std::uint32_t batch = 0;
  std::string devId;
  DeviceState state = DeviceState::Pending;
  std::string note;  // why it failed, or what restore did; empty: nothing to say
};

// What a write of the driver found, in its own transaction, of the lease
// of the rollout it writes for.
enum class Fenced {
  Written,    // held: written
  Unchanged,  // held, but the row was no longer as the write expects (an outcome recorded already)
  LeaseLost,  // another instance holds it now, or it expired: nothing written
};

// The text a device's rollout push sends, as the write before it left it
// in the database (a JSON column may hold it normalised).
struct PreparedPush {
  Fenced fence = Fenced::Written;
  std::string text;
};

// What restoring a failed device did.
enum class Restored {
  Written,    // the saved copy is back
  Kept,       // the document changed after the rollout wrote it: the newer one stays (noted)
  Nothing,    // the rollout never wrote to it, its row is gone, or it holds the saved copy already
  LeaseLost,  // nothing written
};

// What a device stored before the rollout wrote the new document.
struct PreviousDocument {
  std::optional<std::string> document;  // nullopt: the column was NULL
  std::optional<std::string> digest;
};

}  // namespace tarnvale::rollout
