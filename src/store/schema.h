// The database schema and its additive migrations, each one list in order.
#pragma once

#include <span>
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

// The settings key that records that the legacy copies have run.
inline constexpr std::string_view kLegacyCopiesKey = "migrated_legacy_copies";

}  // namespace ludra::store
