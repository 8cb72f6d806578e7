// The database schema and its additive migrations, each one list in order.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ludra::store {

// Every table and index, each statement idempotent (IF NOT EXISTS), in creation order.
std::span<const std::string_view> Schema();

enum class MigrationKind {
  add_column,   // counts as done when the column already exists
  add_table,    // counts as done when the table already exists; fills it when it is made
  legacy_copy,  // copies rows of an old settings table; runs once per database
  row_copy,     // copies rows into a table that supersedes another; idempotent, runs at every open
};

struct Migration {
  MigrationKind kind;
  std::string_view sql;
  std::string_view failure;  // prefix of the error when the step fails
};

// The migration steps in the order they run.
std::span<const Migration> Migrations();

// The dispatch columns (caps_set, deps_pending, parent_hold) of a task row about to be inserted,
// as SQL over the given expressions of its id, required capabilities, dependencies and pipeline:
// what the insert trigger sets, so that an insert filling them leaves the trigger nothing to
// update. The capability list's row and the task's dependency edges are made first, in the insert's
// transaction, as the trigger makes them (DispatchCapSetAddSql, DispatchDepsFillSql).
std::string DispatchValuesSql(std::string_view id, std::string_view caps, std::string_view deps,
                              std::string_view pipeline);
std::string DispatchCapSetAddSql(std::string_view caps);
std::string DispatchDepsFillSql(std::string_view id, std::string_view deps);

// The settings key that records that the legacy copies have run.
inline constexpr std::string_view kLegacyCopiesKey = "migrated_legacy_copies";

}  // namespace ludra::store
