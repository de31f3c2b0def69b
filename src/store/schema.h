#pragma once
// The tables the store needs, checked once at start-up: a missing table or
// column, or one the account may not use, is told at once, by name, instead
// of failing the first device message that needs it.
#include <string>
#include <vector>

#include "common/error.h"
#include "db/pool.h"

namespace tarnvale::store {

// The tables of one feature: the two the service cannot run without, and
// those of configuration history and of rollouts, which it can.
enum class Feature { Devices, History, Rollouts };

// What the account finds of a feature's tables.
struct FeatureTables {
  // Outdated: the tables are there, but one lacks a column this version
  // uses (tarnvalectl schema install adds those a later version added).
  enum class State { Usable, Missing, NotGranted, Outdated };
  State state = State::Usable;
  // Missing: the table that does not exist. NotGranted: those the account
  // holds no grant on; MySQL answers the same for a table that does not
  // exist, so these may be missing too.
  std::vector<std::string> tables;
  // NotGranted: what to do, "the database account has no grant on table …
  // (or …); add: GRANT … ON db.t TO 'user'@'host'; GRANT …" with the
  // privileges the service needs there. Outdated: "database schema: table T
  // has no column C".
  std::string advice;
};

// Checks the feature's tables and every column the service reads or writes
// there. A missing column makes them outdated; a rollout table missing
// beside the other is an error. A feature whose first table is missing, or whose
// tables the account may not read, is a state.
Result<FeatureTables> findTables(db::Pool& pool, Feature feature);

// The service needs `devices` and `boot_msgs`: an error names the first
// missing table or column, or gives the advice for tables not granted.
MaybeError checkSchema(db::Pool& pool);

// With configuration history on, `config_history` is needed as the two are.
MaybeError checkHistorySchema(db::Pool& pool);

}  // namespace tarnvale::store
