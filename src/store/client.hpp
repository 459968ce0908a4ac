// The data-access client: the `Device` and `User` records and every data operation the service
// performs on them, on the pool or inside a transaction.
//
// Blocking: call from a worker thread or from the runtime's blocking pool (net::offload), never
// from an I/O thread. Every operation runs under the caller's `Context`; when it ends first the
// statement in progress is cancelled and the context's error is returned (inside a transaction
// the transaction is then aborted and the caller's roll back ends it).
//
// Error texts begin with "store: ". Kinds (ErrorKind) that callers branch on:
//   NotFound     "store: device not found", "store: user not found"
//   NotSingular  "store: device not singular"
//   Constraint   "store: constraint failed: <the database's message>" (unique, foreign key, check)
// Other database failures come back as the driver's error ("pg: ..."), unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "store/migrate.hpp"
#include "store/pg.hpp"
#include "store/statement_log.hpp"

namespace vask::store {

// The eleven descriptive columns of a device, in the column order of `devices`.
template <class S>
struct DeviceFields {
  S OS{};
  S OSVersion{};
  S AppVersion{};
  S IP{};
  S NetworkType{};
  S DeviceModel{};
  S DeviceID{};  // the client's own identifier (not unique)
  S ScreenWidth{};
  S ScreenHeight{};
  S Language{};
  S Timezone{};
};

// The members of DeviceFields in column order, matched with the described fields of `Device`.
template <class S>
inline constexpr S DeviceFields<S>::*kDeviceFieldMembers[] = {
    &DeviceFields<S>::OS,       &DeviceFields<S>::OSVersion,   &DeviceFields<S>::AppVersion,
    &DeviceFields<S>::IP,       &DeviceFields<S>::NetworkType, &DeviceFields<S>::DeviceModel,
    &DeviceFields<S>::DeviceID, &DeviceFields<S>::ScreenWidth, &DeviceFields<S>::ScreenHeight,
    &DeviceFields<S>::Language, &DeviceFields<S>::Timezone,
};

using DeviceInfo = DeviceFields<std::string>;

// A `devices` row.
struct Device : DeviceInfo {
  std::string ID;
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t UpdatedAt = 0;
};

// A `users` row. HashPassword holds bytes and is never part of the text form.
struct User {
  std::string ID;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::optional<std::string> Username;
  std::optional<std::string> Avatar;
  std::optional<std::string> Mobile;
  std::string HashPassword;
  bool Blocked = false;
};

// Text forms for logs and test messages (HashPassword left out).
std::string toString(const Device& d);
std::string toString(const User& u);

// A device to create. Every descriptive column must be given (an empty text is a value); id,
// created_at and updated_at are filled in when absent.
struct DeviceCreate : DeviceFields<std::optional<std::string>> {
  std::optional<std::string> ID;
  std::optional<std::int64_t> CreatedAt;
  std::optional<std::int64_t> UpdatedAt;

  static DeviceCreate from(const DeviceInfo& info);
};

// Columns to change on a device; updated_at is set to now unless given. id and created_at are
// never written.
struct DeviceUpdate : DeviceFields<std::optional<std::string>> {
  std::optional<std::int64_t> UpdatedAt;
};

// A user to create: HashPassword is required; id, created_at, updated_at and blocked are filled
// in when absent; username, avatar and mobile stay NULL unless given.
struct UserCreate {
  std::optional<std::string> ID;
  std::optional<std::int64_t> CreatedAt;
  std::optional<std::int64_t> UpdatedAt;
  std::optional<std::string> Username;
  std::optional<std::string> Avatar;
  std::optional<std::string> Mobile;
  std::optional<std::string> HashPassword;
  std::optional<bool> Blocked;
};

// The current time in whole Unix seconds.
std::int64_t unixOfNow();

// The advisory-lock key (Tx::LockKey) of one client device id. Every step that looks a device up
// by its client id and creates it when absent (registration, the PC login's device step) takes it
// first, in the same transaction, so that two such steps cannot each create a row for one device.
std::string deviceLockKey(std::string_view deviceID);

// The error kinds' texts.
Error deviceNotFound();
Error userNotFound();
Error deviceNotSingular();

// The operations shared by the client and a transaction.
class Queries {
 public:
  virtual ~Queries() = default;

  // Whether a user with this id exists. Failure: "store: check existence: <cause>".
  Result<bool> UserExists(const Context& ctx, std::string_view id);
  // The one device with this client identifier: NotFound when none, NotSingular when several.
  Result<Device> DeviceByClientID(const Context& ctx, std::string_view deviceID);
  // Any one device with this client identifier: NotFound when none.
  Result<Device> FirstDeviceByClientID(const Context& ctx, std::string_view deviceID);
  // Inserts a device; a missing descriptive column fails before any SQL is sent with
  // "store: missing required field \"Device.<column>\"".
  Result<Device> CreateDevice(const Context& ctx, const DeviceCreate& in);
  // Updates the device row with this id and returns it; NotFound when the row has gone.
  Result<Device> UpdateDevice(const Context& ctx, std::string_view id, const DeviceUpdate& in);
  // Inserts a user and its link to the device row `deviceRowID` (the device's ID) in one
  // statement. Constraint when the user id exists (the transaction stays usable in that case,
  // so that the caller can link the existing user instead) or the device row does not.
  Result<User> CreateUserWithDevice(const Context& ctx, const UserCreate& in, std::string_view deviceRowID);
  // Refreshes the user's updated_at and links the device row to it; an existing link is left
  // alone. NotFound ("store: user not found") when no user has this id: nothing is written.
  Status LinkDeviceToUser(const Context& ctx, std::string_view userID, std::string_view deviceRowID);

  // Any statement, for maintenance and tests; errors are the driver's.
  Result<pg::Rows> Exec(const Context& ctx, const std::string& sql, std::span<const pg::Param> params = {});

 protected:
  Queries(std::shared_ptr<const StatementLog> log, std::string scope)
      : log_(std::move(log)), scope_(std::move(scope)) {}
  Queries(Queries&&) = default;
  virtual pg::DbResult<pg::Rows> run(const Context& ctx, const std::string& sql, std::span<const pg::Param> p) = 0;
  pg::DbResult<pg::Rows> logged(const Context& ctx, const std::string& sql, std::span<const pg::Param> p);

  std::shared_ptr<const StatementLog> log_;
  std::string scope_;

 private:
  Result<Device> deviceByClientID(const Context& ctx, std::string_view deviceID, int limit);
};

class Client;

// A transaction on one pooled connection. Rolled back on destruction unless committed; the roll
// back runs even when the caller's context has ended. Belongs to one thread at a time.
class Tx : public Queries {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // COMMIT. A transaction that a failed statement aborted is rolled back instead and reported
  // as "store: commit: transaction aborted by an earlier error, rolled back".
  Status Commit(const Context& ctx);
  // ROLLBACK; succeeds when the transaction is already finished by a roll back.
  Status Rollback();
  // Takes a transaction-scoped advisory lock on a 64-bit hash of `key`, waiting while another
  // transaction holds it; released at commit or roll back. Serialises work on one key (e.g. the
  // first registrations of one device) that no unique index can.
  Status LockKey(const Context& ctx, std::string_view key);
  // SAVEPOINT name: what follows can be undone on its own with RollbackToSavepoint, which also
  // makes the transaction usable again after a statement failed, and kept with ReleaseSavepoint.
  // `name` is the caller's own identifier (letters, digits, '_'; anything else fails with
  // "store: invalid savepoint name" before any SQL is sent).
  Status Savepoint(const Context& ctx, std::string_view name);
  Status RollbackToSavepoint(const Context& ctx, std::string_view name);
  Status ReleaseSavepoint(const Context& ctx, std::string_view name);
  bool finished() const { return done_; }

 protected:
  pg::DbResult<pg::Rows> run(const Context& ctx, const std::string& sql, std::span<const pg::Param> p) override;

 private:
  friend class Client;
  Tx(pg::Lease lease, std::shared_ptr<const StatementLog> log, std::string scope);
  void finish();

  pg::Lease lease_;
  bool done_ = false;
};

class Client : public Queries {
 public:
  // `debug` switches the statement log on (standard error).
  Client(std::shared_ptr<pg::Pool> pool, bool debug);
  ~Client() override;

  // Takes a connection and sends BEGIN. Failure: "store: starting a transaction: <cause>".
  Result<Tx> Begin(const Context& ctx);
  // The start-up migration (see migrate.hpp); returns the statements applied.
  Result<std::vector<std::string>> Migrate(const Context& ctx, const MigrateOptions& opts = {});

  pg::Pool& pool() { return *pool_; }
  // Closes the pool: later operations fail with "pg: database is closed".
  void Close();

 protected:
  pg::DbResult<pg::Rows> run(const Context& ctx, const std::string& sql, std::span<const pg::Param> p) override;

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace vask::store
