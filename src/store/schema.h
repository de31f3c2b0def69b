#pragma once
// The tables the store needs, checked once at start-up: a missing table or
// column is told at once, by name, instead of failing the first device
// message that needs it.
#include "common/error.h"
#include "db/pool.h"

namespace tarnvale::store {

// Checks that `devices` and `boot_msgs` exist with every column the store
// reads or writes. The error names the first missing table or column.
MaybeError checkSchema(db::Pool& pool);

// With configuration history on: checks that `config_history` exists with
// every column the store and the pruner use.
MaybeError checkHistorySchema(db::Pool& pool);

// Rollouts are driven only where their tables exist: false when `rollouts`
// does not exist (a database made for the two tables alone); an error when
// it or `rollout_devices` lacks what the service uses.
Result<bool> checkRolloutSchema(db::Pool& pool);

}  // namespace tarnvale::store
