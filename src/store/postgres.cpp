/*
 * Turns the settings into a connection URL, opens a pool on it, proves the pool with a ping and
 * then publishes it together with the data-access client. The mutex guards the two shared pointers
 * and is not held during the ping, the migration or the teardown in Close. Migration needs an
 * earlier successful Connect; Close empties both pointers, after which Connect can run again.
 */
#include "store/postgres.hpp"

#include <libpq-fe.h>

#include "store/address.hpp"

namespace vask::store {

namespace {

// The pool's own limits, used when the settings are zero or negative.
constexpr int kDefaultMaxOpen = 32;

pg::Redactor secretsOf(const config::PostgresConfig& cfg) {
  pg::Redactor r;
  r.add(cfg.password);
  return r;
}

}  // namespace

// The constructor does not apply this default, so a section with an empty mode has to pass through
// here first, or DSN() ends in a bare `sslmode=`.
config::PostgresConfig serviceSettings(const config::PostgresConfig& section) {
  auto cfg = section;
  if (cfg.sslMode.empty()) cfg.sslMode = "disable";
  return cfg;
}

Postgres::Postgres(config::PostgresConfig cfg) : cfg_(std::move(cfg)) {}

Postgres::~Postgres() {
  (void)Close();
}

Result<std::string> Postgres::DSN() const {
  auto hp = splitHostPort(cfg_.address);
  if (!hp) return fail("postgres: invalid address " + quoted(cfg_.address), hp.error());
  std::string url = "postgres://";
  // Encoding keeps a separator inside a value from splitting the URL: the password `p@ss` goes in
  // as `p%40ss`.
  url += pg::percentEncode(cfg_.user);
  url += ":";
  url += pg::percentEncode(cfg_.password);
  url += "@";
  url += joinHostPort(hp->first, hp->second);
  url += "/";
  url += pg::percentEncode(cfg_.db);
  url += "?sslmode=";
  url += pg::percentEncode(cfg_.sslMode);
  return url;
}

Status Postgres::Connect(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (db_ || client_) return fail("postgres: already connected");
  }
  auto dsn = DSN();
  if (!dsn) return std::unexpected(dsn.error());

  auto redact = secretsOf(cfg_);
  // "Opening" checks the URL; the first connection is made by the ping below.
  char* parseErr = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn->c_str(), &parseErr);
  if (!opts) {
    std::string why = parseErr ? parseErr : "invalid connection URL";
    if (parseErr) PQfreemem(parseErr);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return fail("postgres: open failed", Error(redact.apply("pg: " + why)));
  }
  PQconninfoFree(opts);

  pg::PoolOptions limits;
  // The clamp to 1048576 comes before the cast, so a large 64-bit setting still fits an int. An
  // unset idle limit follows maxOpen.
  limits.maxOpen =
      cfg_.maxOpenConns > 0 ? static_cast<int>(std::min<std::int64_t>(cfg_.maxOpenConns, 1 << 20)) : kDefaultMaxOpen;
  limits.maxIdle =
      cfg_.maxIdleConns > 0 ? static_cast<int>(std::min<std::int64_t>(cfg_.maxIdleConns, 1 << 20)) : limits.maxOpen;
  auto pool = pg::Pool::create(std::move(*dsn), limits, redact);

  {
    auto lease = pool->acquire(ctx);
    if (!lease) {
      pool->close();
      return fail("postgres: ping failed", lease.error());
    }
    auto r = (*lease)->exec(ctx, "SELECT 1");
    if (!r) {
      // Handing the connection back first lets close() find it idle and close it now.
      lease->release();
      pool->close();
      return fail("postgres: ping failed", r.error().error);
    }
  }

  auto client = std::make_shared<Client>(pool, cfg_.debug);
  std::lock_guard lk(mu_);
  // The lock was not held during the ping, so another Connect may have published its pool
  // meanwhile; this one then gives way.
  if (db_ || client_) {
    pool->close();
    return fail("postgres: already connected");
  }
  db_ = std::move(pool);
  client_ = std::move(client);
  return ok();
}

Status Postgres::Migrate(const Context& ctx) {
  auto c = client();
  if (!c) return fail("postgres: data-access client is nil (was Connect called?)");
  auto r = c->Migrate(ctx, MigrateOptions{.dropColumns = true, .dropIndexes = true});
  if (!r) return std::unexpected(r.error());
  return ok();
}

Status Postgres::Close() {
  std::shared_ptr<Client> c;
  std::shared_ptr<pg::Pool> p;
  {
    // Both pointers are taken under the lock, so a second Close finds nulls.
    std::lock_guard lk(mu_);
    c = std::move(client_);
    p = std::move(db_);
    client_.reset();
    db_.reset();
  }
  if (c) c->Close();
  if (p) p->close();
  return ok();
}

std::shared_ptr<Client> Postgres::client() const {
  std::lock_guard lk(mu_);
  return client_;
}

}  // namespace vask::store
