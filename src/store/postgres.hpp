// The PostgreSQL service: the process's one connection pool and the data-access client over it.
//
// Created from a copy of the `postgresql` section at start-up, connected (`Connect`), optionally
// migrated (`Migrate`), handed to the request paths through `client()`, closed at shut-down.
// Blocking: every operation runs on the caller's thread (start-up, a worker thread or the
// runtime's blocking pool), never on an I/O thread. `client()` and the client's operations may
// be used from many threads at once; Connect, Migrate and Close belong to start-up and
// shut-down.
//
// No error text ever carries the connection URL or the password.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "store/client.hpp"

namespace vask::store {

// The service's copy of the `postgresql` section: an empty sslMode becomes "disable".
config::PostgresConfig serviceSettings(const config::PostgresConfig& section);

class Postgres {
 public:
  explicit Postgres(config::PostgresConfig cfg);
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  // postgres://<user>:<password>@<host:port>/<db>?sslmode=<mode>, user, password and database
  // percent-encoded, an IPv6 host in brackets. Errors:
  //   "postgres: invalid address %q: %w" (the address, the splitting error)
  Result<std::string> DSN() const;

  // Opens the pool, applies the limits and checks the connection under `ctx`. Errors:
  //   "postgres: already connected", the DSN's error, "postgres: open failed: %w",
  //   "postgres: ping failed: %w" (then nothing is kept and Connect may be called again).
  Status Connect(const Context& ctx);

  // The start-up migration with dropping of columns and indexes on. Errors: "postgres:
  // data-access client is nil (was Connect called?)", or the migration's error unchanged.
  Status Migrate(const Context& ctx);

  // Releases the client and the pool; later operations of a client still held fail with
  // "pg: database is closed". Closing twice succeeds.
  Status Close();

  // The data-access client, or null when not connected (before Connect, after Close).
  std::shared_ptr<Client> client() const;

  const config::PostgresConfig& config() const { return cfg_; }

 private:
  config::PostgresConfig cfg_;
  mutable std::mutex mu_;
  std::shared_ptr<pg::Pool> db_;
  std::shared_ptr<Client> client_;
};

}  // namespace vask::store
