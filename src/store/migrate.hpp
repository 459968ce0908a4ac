// The start-up migration: brings the tables the service owns to the described schema.
//
// The live state of `devices`, `users` and `user_devices` is read from the catalogue of the
// connection's default schema (current_schema()); other tables are never read or changed and no
// table is ever dropped. The differences (tables, columns with their type, nullability, default
// and comment, table comments, the primary key, indexes and foreign keys) are applied in one
// transaction, under an advisory lock so that instances starting side by side migrate one after
// the other. A second run finds nothing to do.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/pg.hpp"
#include "store/schema.hpp"

namespace vask::store {

class StatementLog;

struct MigrateOptions {
  bool dropColumns = true;  // drop columns that the description does not have, with their data
  bool dropIndexes = true;  // drop indexes and foreign keys that the description does not have
};

// One statement of a migration, with what it changes.
struct MigrationStep {
  std::string sql;
  std::string table;
  std::string what;            // the column, index or constraint; empty for the table itself
  bool existingTable = false;  // the table exists: the statement may drop or convert data
};

// The statements that turn `live` into `desired` (pure; `live` holds the tables that exist), in
// the order they are applied.
std::vector<MigrationStep> planMigrationSteps(const std::vector<schema::Table>& desired,
                                              const std::vector<schema::Table>& live, const MigrateOptions& opts);
// planMigrationSteps' statements alone.
std::vector<std::string> planMigration(const std::vector<schema::Table>& desired,
                                       const std::vector<schema::Table>& live, const MigrateOptions& opts);

// CREATE TABLE for one described table: columns and primary key (comments, indexes and foreign
// keys are separate statements).
std::string createTableSQL(const schema::Table& t);

// The live state of the named tables in current_schema(); tables that do not exist are absent.
Result<std::vector<schema::Table>> readLiveTables(const Context& ctx, pg::Conn& conn,
                                                  const std::vector<std::string>& names);

// Runs the migration on `conn` in one transaction and returns the statements it applied (empty
// when the schema was already up to date). On failure everything is rolled back and the error
// is "store: migrate: <cause>" (the failing statement is named in the cause).
Result<std::vector<std::string>> migrateSchema(const Context& ctx, pg::Conn& conn, const MigrateOptions& opts,
                                               const StatementLog* log = nullptr);

}  // namespace vask::store
