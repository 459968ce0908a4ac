/*
 * Runs the device and user operations as SQL on PostgreSQL. A query method binds its values and
 * passes the statement to logged(), which records it and calls the virtual run(): a Client leases
 * a pooled connection for that one statement, a Tx uses the lease it holds until it finishes. The
 * fixed texts are built once from the schema, and records, select lists and parameters are matched
 * purely by column position. Begin moves a lease into a Tx; Commit, Rollback or the destructor
 * ends the transaction and gives the lease back through finish().
 */
#include "store/client.hpp"

#include <atomic>
#include <chrono>

#include "core/ulid.hpp"
#include "store/schema.hpp"

namespace vask::store {

namespace {

// The bound of every loop over the descriptive fields, taken from the member table so that the two
// cannot drift apart.
constexpr std::size_t kDeviceFieldCount = std::size(kDeviceFieldMembers<std::string>);

// Statement texts, derived from the schema description once.
struct Statements {
  std::vector<std::string> deviceColumns;  // id, created_at, updated_at, then the eleven fields
  std::string deviceSelectList;
  std::string deviceByClientID;  // $1 device_id, $2 limit
  std::string createDevice;
  std::string userExists;
  std::string createUserWithDevice;
  std::string linkDeviceToUser;

  Statements() {
    using schema::ident;
    const auto& devices = schema::table(schema::Device().table);
    const auto& users = schema::table(schema::User().table);
    const auto& rel = schema::UserDevices();
    for (const auto& c : devices.columns) deviceColumns.push_back(c.name);
    // The code below pairs member i with column 3 + i, so a differing count would shift values
    // into wrong columns or run past the list. Only the counts are compared: a changed order of
    // columns passes this check.
    if (deviceColumns.size() != 3 + kDeviceFieldCount || schema::Device().fields.size() != kDeviceFieldCount) {
      throw std::logic_error("Device record and devices table disagree");
    }
    // deviceFromRow reads results by position, so SELECT and RETURNING must both use this list.
    for (std::size_t i = 0; i < deviceColumns.size(); ++i) {
      if (i) deviceSelectList += ", ";
      deviceSelectList += ident(deviceColumns[i]);
    }
    const auto dev = ident(devices.name);
    deviceByClientID =
        "SELECT " + deviceSelectList + " FROM " + dev + " WHERE " + ident("device_id") + " = $1 LIMIT $2";
    createDevice = "INSERT INTO " + dev + " (" + deviceSelectList + ") VALUES (";
    // PostgreSQL numbers parameters from 1, so column 0 is $1 and the last of the fourteen columns
    // is $14.
    for (std::size_t i = 0; i < deviceColumns.size(); ++i) {
      if (i) createDevice += ", ";
      createDevice += "$" + std::to_string(i + 1);
    }
    createDevice += ")";

    const auto usr = ident(users.name);
    userExists = "SELECT 1 FROM " + usr + " WHERE " + ident("id") + " = $1 LIMIT 1";

    // The user's columns in table order, all given ($1..$n); the link in the same statement.
    // ON CONFLICT (id) DO NOTHING turns a duplicate id into an empty insert instead of an error,
    // so that a transaction stays usable for the caller's fallback (linking the existing user).
    std::string cols, params;
    for (std::size_t i = 0; i < users.columns.size(); ++i) {
      if (i) {
        cols += ", ";
        params += ", ";
      }
      cols += ident(users.columns[i].name);
      params += "$" + std::to_string(i + 1);
    }
    const auto join = ident(rel.joinTable);
    const auto link = " (" + ident(rel.ownerColumn) + ", " + ident(rel.targetColumn) + ")";
    // The link row is selected from `u`, so an id conflict leaves `u` empty, writes no link and
    // yields a count of 0. PostgreSQL runs `l` to its end although the final SELECT does not read
    // it. The device row id follows the user's columns: after eight of them it is $9.
    createUserWithDevice = "WITH u AS (INSERT INTO " + usr + " (" + cols + ") VALUES (" + params + ") ON CONFLICT (" +
                           ident("id") + ") DO NOTHING RETURNING " + ident("id") + "), l AS (INSERT INTO " + join +
                           link + " SELECT " + ident("id") + ", $" + std::to_string(users.columns.size() + 1) +
                           " FROM u) SELECT count(*) FROM u";
    // The UPDATE doubles as the existence check: $1 is the time, $2 the user id, $3 the device row
    // id. The count is taken from `u`, not `l`, so a link that already exists still gives 1, and 0
    // means there is no such user.
    linkDeviceToUser = "WITH u AS (UPDATE " + usr + " SET " + ident("updated_at") + " = $1 WHERE " + ident("id") +
                       " = $2 RETURNING " + ident("id") + "), l AS (INSERT INTO " + join + link + " SELECT " +
                       ident("id") + ", $3 FROM u ON CONFLICT DO NOTHING) SELECT count(*) FROM u";
  }
};

const Statements& sql() {
  // Initialisation of a local static is thread-safe and happens on first use. If the constructor
  // throws, the next call tries again.
  static const Statements s;
  return s;
}

Device deviceFromRow(const pg::Rows& r, int row) {
  Device d;
  d.ID = r.text(row, 0);
  d.CreatedAt = r.int8(row, 1);
  d.UpdatedAt = r.int8(row, 2);
  // Result columns 0 to 2 are the id and the two times, so field i is at 3 + i; `DeviceID`, i = 6,
  // is read from column 9.
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    d.*kDeviceFieldMembers<std::string>[i] = r.text(row, static_cast<int>(3 + i));
  }
  return d;
}

// The data operations' view of a failed statement.
Error mapped(const pg::DbError& e) {
  // Only constraint failures get a kind and text of their own, which callers branch on; any other
  // error passes through as it came.
  if (e.isConstraint()) return Error("store: constraint failed: " + e.message, ErrorKind::Constraint);
  return e.error;
}

// Shared by all clients in the process, and atomic because transactions may begin on several
// threads; the first one is numbered 1.
std::atomic<std::uint64_t> txCounter{0};

}  // namespace

std::int64_t unixOfNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string deviceLockKey(std::string_view deviceID) {
  // The prefix keeps these keys apart from keys that other uses of LockKey may choose for the same
  // text.
  return "device:" + std::string(deviceID);
}

Error deviceNotFound() {
  return Error("store: device not found", ErrorKind::NotFound);
}
Error userNotFound() {
  return Error("store: user not found", ErrorKind::NotFound);
}
Error deviceNotSingular() {
  return Error("store: device not singular", ErrorKind::NotSingular);
}

std::string toString(const Device& d) {
  std::string s = "Device(id=" + d.ID + ", created_at=" + std::to_string(d.CreatedAt) +
                  ", updated_at=" + std::to_string(d.UpdatedAt);
  const auto& cols = sql().deviceColumns;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    s += ", " + cols[3 + i] + "=" + d.*kDeviceFieldMembers<std::string>[i];
  }
  return s + ")";
}

std::string toString(const User& u) {
  // Shows NULL as <nil>, so that it can be told from an empty text.
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("<nil>"); };
  return "User(id=" + u.ID + ", created_at=" + std::to_string(u.CreatedAt) +
         ", updated_at=" + std::to_string(u.UpdatedAt) + ", username=" + opt(u.Username) + ", avatar=" + opt(u.Avatar) +
         ", mobile=" + opt(u.Mobile) + ", hash_password=<sensitive>, blocked=" + (u.Blocked ? "true" : "false") + ")";
}

DeviceCreate DeviceCreate::from(const DeviceInfo& info) {
  DeviceCreate c;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    // Every field becomes a present value, even an empty one, so CreateDevice finds none missing.
    // The id and times stay unset and are filled in there.
    c.*kDeviceFieldMembers<std::optional<std::string>>[i] = info.*kDeviceFieldMembers<std::string>[i];
  }
  return c;
}

// ---- Queries ----

pg::DbResult<pg::Rows> Queries::logged(const Context& ctx, const std::string& q, std::span<const pg::Param> p) {
  // Logged before it runs, so a statement that then fails or is cancelled has already been handed
  // to the log.
  log_->query(scope_, q, p);
  return run(ctx, q, p);
}

Result<pg::Rows> Queries::Exec(const Context& ctx, const std::string& q, std::span<const pg::Param> p) {
  auto r = logged(ctx, q, p);
  // Unlike the record operations, this skips mapped(), so a constraint failure keeps the driver's
  // own error.
  if (!r) return std::unexpected(r.error().error);
  return std::move(*r);
}

Result<bool> Queries::UserExists(const Context& ctx, std::string_view id) {
  const pg::Param p[] = {pg::Param::text(std::string(id))};
  auto r = logged(ctx, sql().userExists, p);
  if (!r) return std::unexpected(mapped(r.error()).wrap("store: check existence"));
  return r->size() > 0;
}

Result<Device> Queries::deviceByClientID(const Context& ctx, std::string_view deviceID, int limit) {
  const pg::Param p[] = {pg::Param::text(std::string(deviceID)), pg::Param::int8(limit)};
  auto r = logged(ctx, sql().deviceByClientID, p);
  if (!r) return std::unexpected(mapped(r.error()));
  if (r->size() == 0) return std::unexpected(deviceNotFound());
  // Reachable only with a limit above 1; with a limit of 1 further matches go unnoticed.
  if (r->size() > 1) return std::unexpected(deviceNotSingular());
  return deviceFromRow(*r, 0);
}

Result<Device> Queries::DeviceByClientID(const Context& ctx, std::string_view deviceID) {
  // Two rows are enough to tell one match from several: with three matching devices the database
  // returns two and the result is NotSingular.
  return deviceByClientID(ctx, deviceID, 2);
}

Result<Device> Queries::FirstDeviceByClientID(const Context& ctx, std::string_view deviceID) {
  // The statement has no ORDER BY, so which of several matching rows comes back is up to the
  // database.
  return deviceByClientID(ctx, deviceID, 1);
}

Result<Device> Queries::CreateDevice(const Context& ctx, const DeviceCreate& in) {
  const auto& cols = sql().deviceColumns;
  Device d;
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    const auto& v = in.*kDeviceFieldMembers<std::optional<std::string>>[i];
    // Absent is an error but an empty text is not. The check sits in the copying loop, so it
    // returns before anything is sent.
    if (!v) return fail("store: missing required field \"Device." + cols[3 + i] + "\"");
    d.*kDeviceFieldMembers<std::string>[i] = *v;
  }
  // The id and times are settled here rather than by the database, so the record can be returned
  // without reading the row back.
  d.ID = in.ID ? *in.ID : newID();
  d.CreatedAt = in.CreatedAt ? *in.CreatedAt : unixOfNow();
  d.UpdatedAt = in.UpdatedAt ? *in.UpdatedAt : unixOfNow();

  // The order must be that of `deviceColumns`, because createDevice binds $1 to $14 by position.
  std::vector<pg::Param> p;
  p.reserve(cols.size());
  p.push_back(pg::Param::text(d.ID));
  p.push_back(pg::Param::int8(d.CreatedAt));
  p.push_back(pg::Param::int8(d.UpdatedAt));
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i)
    p.push_back(pg::Param::text(d.*kDeviceFieldMembers<std::string>[i]));
  auto r = logged(ctx, sql().createDevice, p);
  if (!r) return std::unexpected(mapped(r.error()));
  return d;
}

Result<Device> Queries::UpdateDevice(const Context& ctx, std::string_view id, const DeviceUpdate& in) {
  using schema::ident;
  const auto& cols = sql().deviceColumns;
  std::vector<pg::Param> p;
  // updated_at is always $1, so the SET list is valid even when no field is given, and each later
  // column can simply start with a comma.
  p.push_back(pg::Param::int8(in.UpdatedAt ? *in.UpdatedAt : unixOfNow()));
  std::string q = "UPDATE " + ident(schema::Device().table) + " SET " + ident("updated_at") + " = $1";
  for (std::size_t i = 0; i < kDeviceFieldCount; ++i) {
    const auto& v = in.*kDeviceFieldMembers<std::optional<std::string>>[i];
    if (!v) continue;
    p.push_back(pg::Param::text(*v));
    // The size after the push is the number of the parameter just added. With only `OSVersion` and
    // `IP` given they become $2 and $3, and the row id below becomes $4.
    q += ", " + ident(cols[3 + i]) + " = $" + std::to_string(p.size());
  }
  p.push_back(pg::Param::text(std::string(id)));
  q += " WHERE " + ident("id") + " = $" + std::to_string(p.size()) + " RETURNING " + sql().deviceSelectList;
  auto r = logged(ctx, q, p);
  if (!r) return std::unexpected(mapped(r.error()));
  // RETURNING yields a row only for an updated device, so an empty result means that no row has
  // this id.
  if (r->size() == 0) return std::unexpected(deviceNotFound());
  return deviceFromRow(*r, 0);
}

Result<User> Queries::CreateUserWithDevice(const Context& ctx, const UserCreate& in, std::string_view deviceRowID) {
  if (!in.HashPassword) return fail("store: missing required field \"User.hash_password\"");
  User u;
  u.ID = in.ID ? *in.ID : newID();
  u.CreatedAt = in.CreatedAt ? *in.CreatedAt : unixOfNow();
  u.UpdatedAt = in.UpdatedAt ? *in.UpdatedAt : unixOfNow();
  u.Username = in.Username;
  u.Avatar = in.Avatar;
  u.Mobile = in.Mobile;
  u.HashPassword = *in.HashPassword;
  u.Blocked = in.Blocked.value_or(false);
  // In the column order of `users`.
  const pg::Param p[] = {
      pg::Param::text(u.ID),
      pg::Param::int8(u.CreatedAt),
      pg::Param::int8(u.UpdatedAt),
      pg::Param::optText(u.Username),
      pg::Param::optText(u.Avatar),
      pg::Param::optText(u.Mobile),
      pg::Param::bytes(u.HashPassword, /*secret=*/true),
      pg::Param::boolean(u.Blocked),
      pg::Param::text(std::string(deviceRowID)),
  };
  auto r = logged(ctx, sql().createUserWithDevice, p);
  if (!r) return std::unexpected(mapped(r.error()));
  // count(*) always returns one row, so reading row 0 is valid. Zero means the id was taken; a
  // clash on another unique column is not covered by ON CONFLICT (id) and arrives as a failed
  // statement above.
  if (r->int8(0, 0) == 0) {
    // What the database reports for the primary key without ON CONFLICT.
    return fail("store: constraint failed: duplicate key value violates unique constraint \"" +
                    schema::table(schema::User().table).primaryKeyName + "\"",
                ErrorKind::Constraint);
  }
  return u;
}

Status Queries::LinkDeviceToUser(const Context& ctx, std::string_view userID, std::string_view deviceRowID) {
  const pg::Param p[] = {pg::Param::int8(unixOfNow()), pg::Param::text(std::string(userID)),
                         pg::Param::text(std::string(deviceRowID))};
  auto r = logged(ctx, sql().linkDeviceToUser, p);
  if (!r) return std::unexpected(mapped(r.error()));
  if (r->int8(0, 0) == 0) return std::unexpected(userNotFound());
  return ok();
}

// ---- Tx ----

Tx::Tx(pg::Lease lease, std::shared_ptr<const StatementLog> log, std::string scope)
    : Queries(std::move(log), std::move(scope)), lease_(std::move(lease)) {}

// Moving the base leaves `o.lease_` intact for the next initialiser. Marking the source done keeps
// its destructor from rolling back a transaction it no longer holds.
Tx::Tx(Tx&& o) noexcept : Queries(std::move(o)), lease_(std::move(o.lease_)), done_(std::exchange(o.done_, true)) {}

Tx::~Tx() {
  // A destructor has no way to report a failure, so the result is dropped; call Rollback directly
  // when it matters.
  if (!done_) (void)Rollback();
}

pg::DbResult<pg::Rows> Tx::run(const Context& ctx, const std::string& q, std::span<const pg::Param> p) {
  // finish() has released the lease by then, so this check must come before any use of it.
  if (done_) {
    return std::unexpected(pg::DbError{Error("store: transaction has already been committed or rolled back"), {}, {}});
  }
  return lease_->exec(ctx, q, p);
}

void Tx::finish() {
  // Set whatever the outcome of COMMIT or ROLLBACK was: after a failed Commit the transaction is
  // over too and cannot be retried on this object.
  done_ = true;
  if (lease_ && !lease_->idle()) {
    // A COMMIT cut short by the context may leave the transaction open: end it before the
    // connection goes back (or is closed by the pool when that fails too).
    auto [rb, release] = Context::background().withTimeout(std::chrono::seconds(5));
    (void)lease_->exec(rb, "ROLLBACK");
    release();
  }
  // Given back now rather than on destruction, so a finished Tx that is still in scope does not
  // hold a connection.
  lease_.release();
}

Status Tx::LockKey(const Context& ctx, std::string_view key) {
  // Two different keys with the same hash share one lock, which costs extra waiting but does not
  // break the exclusion.
  static const std::string q = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
  const pg::Param p[] = {pg::Param::text(std::string(key))};
  auto r = logged(ctx, q, p);
  if (!r) return std::unexpected(mapped(r.error()));
  return ok();
}

namespace {

// A savepoint name cannot be sent as a parameter and goes into the SQL text, hence the narrow set:
// "sp_1" passes, "1sp" and an empty name do not. Unquoted names are folded to lower case, so "SP"
// and "sp" name the same savepoint.
bool sqlIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Status Tx::Savepoint(const Context& ctx, std::string_view name) {
  if (!sqlIdentifier(name)) return fail("store: invalid savepoint name");
  auto r = logged(ctx, "SAVEPOINT " + std::string(name), {});
  if (!r) return std::unexpected(mapped(r.error()));
  return ok();
}

Status Tx::RollbackToSavepoint(const Context& ctx, std::string_view name) {
  if (!sqlIdentifier(name)) return fail("store: invalid savepoint name");
  // The savepoint itself survives this, so the same name can be rolled back to again or released.
  auto r = logged(ctx, "ROLLBACK TO SAVEPOINT " + std::string(name), {});
  if (!r) return std::unexpected(mapped(r.error()));
  return ok();
}

Status Tx::ReleaseSavepoint(const Context& ctx, std::string_view name) {
  if (!sqlIdentifier(name)) return fail("store: invalid savepoint name");
  auto r = logged(ctx, "RELEASE SAVEPOINT " + std::string(name), {});
  if (!r) return std::unexpected(mapped(r.error()));
  return ok();
}

Status Tx::Commit(const Context& ctx) {
  if (done_) return fail("store: transaction has already been committed or rolled back");
  log_->event(scope_, "commit");
  auto r = lease_->exec(ctx, "COMMIT");
  // Runs before the result is examined, so that the connection is given back on every path.
  finish();
  if (!r) return std::unexpected(r.error().error);
  // PostgreSQL answers COMMIT of an aborted transaction with a roll back, not an error.
  if (r->command() == "ROLLBACK") return fail("store: commit: transaction aborted by an earlier error, rolled back");
  return ok();
}

Status Tx::Rollback() {
  if (done_) return fail("store: transaction has already been committed or rolled back");
  log_->event(scope_, "rollback");
  // Independent of any caller's context, with five seconds as the bound on how long the destructor
  // can wait for the statement.
  auto [rb, release] = Context::background().withTimeout(std::chrono::seconds(5));
  auto r = lease_->exec(rb, "ROLLBACK");
  release();
  finish();
  if (!r) return std::unexpected(r.error().error);
  return ok();
}

// ---- Client ----

Client::Client(std::shared_ptr<pg::Pool> pool, bool debug)
    : Queries(std::make_shared<StatementLog>(debug), "Client"), pool_(std::move(pool)) {
  (void)sql();  // builds (and checks) the statements now rather than on the first request
}

Client::~Client() = default;

pg::DbResult<pg::Rows> Client::run(const Context& ctx, const std::string& q, std::span<const pg::Param> p) {
  // The lease lasts for this call only, so successive statements may use different connections.
  // Work that needs one session or atomic steps belongs in a Tx from Begin.
  auto lease = pool_->acquire(ctx);
  if (!lease) return std::unexpected(pg::DbError{lease.error(), {}, {}});
  return (*lease)->exec(ctx, q, p);
}

Result<Tx> Client::Begin(const Context& ctx) {
  auto lease = pool_->acquire(ctx);
  if (!lease) return fail("store: starting a transaction", lease.error());
  auto scope = "Tx(" + std::to_string(++txCounter) + ")";
  log_->event(scope, "begin");
  auto r = (*lease)->exec(ctx, "BEGIN");
  // No Tx exists yet at this point, so no roll back is sent; the local lease simply ends with the
  // function.
  if (!r) return fail("store: starting a transaction", r.error().error);
  return Tx(std::move(*lease), log_, std::move(scope));
}

Result<std::vector<std::string>> Client::Migrate(const Context& ctx, const MigrateOptions& opts) {
  auto lease = pool_->acquire(ctx);
  if (!lease) return fail("store: migrate", lease.error());
  // The whole migration runs on this one lease, which stays held until it returns.
  return migrateSchema(ctx, **lease, opts, log_.get());
}

void Client::Close() {
  // The pool is shared by pointer, so other holders of the same pool are affected as well.
  pool_->close();
}

}  // namespace vask::store
