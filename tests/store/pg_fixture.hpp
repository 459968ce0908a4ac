// Helpers of the PostgreSQL tests: a fresh database per test (or per suite), connection settings
// for it, a superuser connection over the devstack's socket, and a dump of the catalogue.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "store/pg.hpp"
#include "support/services.hpp"

namespace vask::test {

// Settings of the devstack's database `vask` (or another database on the same server).
config::PostgresConfig pgConfig(const std::string& db = "");

// A connection: the devstack user to its database (or `db`), or the superuser over the socket.
std::unique_ptr<store::pg::Conn> pgConnect(const std::string& db = "");
std::unique_ptr<store::pg::Conn> pgAdmin(const std::string& db = "postgres");

// Runs one statement and fails the test on error; returns the rows.
store::pg::Rows pgRun(store::pg::Conn& c, const std::string& sql, std::vector<store::pg::Param> params = {});
// The first column of the first row as text ("" for none).
std::string pgValue(store::pg::Conn& c, const std::string& sql, std::vector<store::pg::Param> params = {});

// A database that exists for the life of the object (owned by the devstack user).
class TempDatabase {
 public:
  TempDatabase();
  ~TempDatabase();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The layout of the tables of the connection's current schema as lines of text, read with the
// catalogue's own formatting (information_schema, pg_get_constraintdef, pg_indexes): one line
// per table (with its comment), per column (type, nullability, default, comment), per
// constraint and per index.
std::vector<std::string> catalogueDump(store::pg::Conn& c);

// What catalogueDump gives for the described schema.
std::vector<std::string> describedDump();

}  // namespace vask::test
