// The data operations against a real PostgreSQL: one migrated database for the suite, unique
// ids per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ulid.hpp"
#include "store/client.hpp"
#include "store/pg_fixture.hpp"
#include "store/postgres.hpp"

using namespace vask;
using namespace vask::test;
using namespace vask::store;

namespace {

// Tests share one migrated database and the service on it, so rows from one test are still there
// for the next, and a test has to count only rows that match its own ids. raw_ is a session apart
// from the client: it checks tables without going through the code under test, and it sees only
// what the client has committed.
class DataOps : public ::testing::Test {
 protected:
  // Connect and Migrate share one deadline of 15 seconds, and a failed Connect skips Migrate, so
  // st holds the first error. cancel() runs before ASSERT_TRUE because a failed ASSERT returns
  // from the function at once. With no PostgreSQL configured both pointers stay null.
  static void SetUpTestSuite() {
    if (!postgresEnv()) return;
    db_ = new TempDatabase();
    svc_ = new Postgres(pgConfig(db_->name()));
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(15));
    auto st = svc_->Connect(ctx);
    if (st) st = svc_->Migrate(ctx);
    cancel();
    ASSERT_TRUE(st) << st.error().text();
  }
  // The service goes before the database it is connected to. After an early return in
  // SetUpTestSuite both pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    VASK_REQUIRE_SERVICE(postgresEnv(), "PostgreSQL");
    client_ = svc_->client();
    ASSERT_NE(client_, nullptr);
    raw_ = pgConnect(db_->name());
    ASSERT_NE(raw_, nullptr);
    std::tie(ctx_, cancel_) = Context::background().withTimeout(std::chrono::seconds(30));
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp ended early, and cancel_ has then not been set yet.
    if (cancel_) cancel_();
  }

  // A device description whose every column holds a distinct text.
  static DeviceInfo info(const std::string& deviceID) {
    DeviceInfo d;
    d.OS = "android";
    d.OSVersion = "14";
    d.AppVersion = "1.0.0";
    d.IP = "10.0.0.1";
    d.NetworkType = "wifi";
    d.DeviceModel = "Pixel";
    d.DeviceID = deviceID;
    d.ScreenWidth = "1080";
    d.ScreenHeight = "2400";
    d.Language = "zh-CN";
    d.Timezone = "Asia/Shanghai";
    return d;
  }

  // Uses EXPECT because ASSERT can't stand in a function that returns a value. After a failure the
  // caller goes on with an empty Device, so later checks in the test may fail too.
  Device createDevice(const std::string& deviceID) {
    auto d = client_->CreateDevice(ctx_, DeviceCreate::from(info(deviceID)));
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : Device{};
  }

  User createUser(const Device& d, std::optional<std::string> mobile = std::nullopt) {
    UserCreate u;
    u.ID = newID();
    u.HashPassword = "16384$8$1$aa$bb";
    u.Mobile = std::move(mobile);
    auto r = client_->CreateUserWithDevice(ctx_, u, d.ID);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : User{};
  }

  // where becomes part of the statement, so values belong in params as $1, $2. The count comes
  // back as text, which is why callers compare it with "1" or "2".
  std::string links(const std::string& where, std::vector<pg::Param> params) {
    return pgValue(*raw_, "SELECT count(*) FROM user_devices WHERE " + where, std::move(params));
  }

  static inline TempDatabase* db_ = nullptr;
  static inline Postgres* svc_ = nullptr;
  std::shared_ptr<Client> client_;
  std::unique_ptr<pg::Conn> raw_;
  Context ctx_;
  CancelFn cancel_;
};

}  // namespace

// Reads the row back through raw_ and again through DeviceByClientID. info() gives each column a
// different text, so two swapped columns would show up in the comparison.
TEST_F(DataOps, CreatedDeviceIsStoredColumnByColumn) {
  auto before = unixOfNow();
  auto d = createDevice("dev-" + newID());
  auto after = unixOfNow();
  EXPECT_TRUE(parseULID(d.ID)) << d.ID;
  EXPECT_EQ(d.ID, parseULID(d.ID)->str());  // canonical upper-case form
  EXPECT_GE(d.CreatedAt, before);
  EXPECT_LE(d.UpdatedAt, after);

  auto row = pgRun(*raw_,
                   "SELECT id, created_at, updated_at, os, os_version, app_version, ip, network_type, device_model, "
                   "device_id, screen_width, screen_height, language, timezone FROM devices WHERE id = $1",
                   {pg::Param::text(d.ID)});
  ASSERT_EQ(row.size(), 1);
  std::vector<std::string> got;
  for (int c = 0; c < row.columns(); ++c) got.emplace_back(row.text(0, c));
  EXPECT_EQ(got, (std::vector<std::string>{d.ID, std::to_string(d.CreatedAt), std::to_string(d.UpdatedAt), "android",
                                           "14", "1.0.0", "10.0.0.1", "wifi", "Pixel", d.DeviceID, "1080", "2400",
                                           "zh-CN", "Asia/Shanghai"}));

  auto found = client_->DeviceByClientID(ctx_, d.DeviceID);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(toString(*found), toString(d));
}

TEST_F(DataOps, EmptyTextsAreValuesAndAMissingFieldIsRefusedBeforeAnySQL) {
  // from() leaves the fields set to "" and not unset, and a NOT NULL column accepts an empty
  // string.
  DeviceCreate empty = DeviceCreate::from(DeviceInfo{});
  auto d = client_->CreateDevice(ctx_, empty);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(pgValue(*raw_, "SELECT count(*) FROM devices WHERE id = $1 AND os = '' AND timezone = ''",
                    {pg::Param::text(d->ID)}),
            "1");

  // A client whose pool is closed would report "pg: database is closed" for any statement.
  Client closed(pg::Pool::create("host=/nonexistent", {}, {}), false);
  closed.Close();
  using F = DeviceFields<std::optional<std::string>>;
  using Member = std::optional<std::string> F::*;
  struct Case {
    std::vector<Member> unset;
    std::string want;
  };
  // The error names the first missing field in column order, not in the order of the list. The
  // second case clears Timezone and OS and expects os, which is the earlier column; in the third,
  // device_id comes before screen_width.
  for (const auto& c : std::vector<Case>{
           {{&F::Timezone}, "store: missing required field \"Device.timezone\""},
           {{&F::Timezone, &F::OS}, "store: missing required field \"Device.os\""},
           {{&F::ScreenWidth, &F::DeviceID}, "store: missing required field \"Device.device_id\""},
       }) {
    DeviceCreate in = DeviceCreate::from(info("x"));
    for (auto m : c.unset) (in.*m).reset();
    auto r = closed.CreateDevice(ctx_, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // An empty UserCreate has no ID either, yet the error names hash_password: a missing ID is
  // filled in, not refused.
  auto u = closed.CreateUserWithDevice(ctx_, UserCreate{}, "x");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "store: missing required field \"User.hash_password\"");
  // UserExists has no required fields to check, so it does reach the pool. Its error proves that
  // the pool is closed, and so that the refusals above came before any statement.
  EXPECT_EQ(closed.UserExists(ctx_, "x").error().text(), "store: check existence: pg: database is closed");
}

TEST_F(DataOps, LookupsReportNotFoundAndNotSingular) {
  const auto deviceID = "dup-" + newID();
  auto nf = client_->DeviceByClientID(ctx_, deviceID);
  ASSERT_FALSE(nf);
  EXPECT_TRUE(nf.error().is(ErrorKind::NotFound));
  EXPECT_EQ(nf.error().text(), "store: device not found");
  EXPECT_TRUE(client_->FirstDeviceByClientID(ctx_, deviceID).error().is(ErrorKind::NotFound));

  auto a = createDevice(deviceID);
  auto b = createDevice(deviceID);  // device_id is not unique
  auto ns = client_->DeviceByClientID(ctx_, deviceID);
  ASSERT_FALSE(ns);
  EXPECT_TRUE(ns.error().is(ErrorKind::NotSingular));
  EXPECT_FALSE(ns.error().is(ErrorKind::NotFound));
  EXPECT_EQ(ns.error().text(), "store: device not singular");
  auto first = client_->FirstDeviceByClientID(ctx_, deviceID);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->ID == a.ID || first->ID == b.ID);

  auto gone = client_->UpdateDevice(ctx_, newID(), DeviceUpdate{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "store: device not found");
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
}

TEST_F(DataOps, UpdateRefreshesUpdatedAtAndKeepsIdAndCreatedAt) {
  DeviceCreate in = DeviceCreate::from(info("upd-" + newID()));
  // Timestamps given by the caller are kept on creation. A value far in the past makes the refresh
  // visible: updated_at must jump from 1000 to the current time while created_at stays at 1000.
  in.CreatedAt = 1000;
  in.UpdatedAt = 1000;
  auto d = client_->CreateDevice(ctx_, in);
  ASSERT_TRUE(d);

  DeviceUpdate up;
  up.AppVersion = "2.0.0";
  up.IP = "10.0.0.2";
  auto before = unixOfNow();
  auto u = client_->UpdateDevice(ctx_, d->ID, up);
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->ID, d->ID);
  EXPECT_EQ(u->CreatedAt, 1000);
  EXPECT_GE(u->UpdatedAt, before);
  EXPECT_EQ(u->AppVersion, "2.0.0");
  EXPECT_EQ(u->OS, "android");  // not given: unchanged
  // Checks the stored row as well as the returned object. Joining a boolean to text with || writes
  // it as true, where a boolean selected alone arrives as t.
  EXPECT_EQ(pgValue(*raw_,
                    "SELECT created_at || ' ' || (updated_at >= $2) || ' ' || app_version || ' ' || ip || ' ' || os "
                    "FROM devices WHERE id = $1",
                    {pg::Param::text(d->ID), pg::Param::int8(before)}),
            "1000 true 2.0.0 10.0.0.2 android");
}

TEST_F(DataOps, CreatedUserHasTheDefaultsAndItsLink) {
  auto d = createDevice("usr-" + newID());
  auto before = unixOfNow();
  auto u = createUser(d);
  auto after = unixOfNow();
  EXPECT_FALSE(u.Blocked);
  EXPECT_GE(u.CreatedAt, before);
  EXPECT_LE(u.UpdatedAt, after);
  // hash_password is a bytea column, so convert_from turns it back into text. The nullable columns
  // are tested with IS NULL because || with a NULL operand would make the whole result NULL.
  EXPECT_EQ(pgValue(*raw_,
                    "SELECT blocked || ' ' || (username IS NULL) || ' ' || (avatar IS NULL) || ' ' || (mobile IS NULL) "
                    "|| ' ' || convert_from(hash_password, 'UTF8') FROM users WHERE id = $1",
                    {pg::Param::text(u.ID)}),
            "false true true true 16384$8$1$aa$bb");
  EXPECT_EQ(links("user_id = $1 AND device_id = $2", {pg::Param::text(u.ID), pg::Param::text(d.ID)}), "1");

  auto exists = client_->UserExists(ctx_, u.ID);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_FALSE(*client_->UserExists(ctx_, newID()));
}

TEST_F(DataOps, ConstraintViolationsHaveTheirKind) {
  auto d = createDevice("con-" + newID());
  // mobile is unique in users and the database is shared, so the number must differ from those of
  // other tests. A ULID has 26 characters; substr(16) keeps the last ten, which belong to its
  // random part.
  const std::string mobile = "138" + newID().substr(16);
  auto u = createUser(d, mobile);

  struct Case {
    std::string name;
    UserCreate in;
    std::string device;
    std::string wantText;
  };
  // Each input breaks one constraint alone. sameID has no mobile, so just the primary key can
  // collide; sameMobile gets a generated ID, so just users_mobile_key can; fresh collides with
  // neither and fails on the link to a device that doesn't exist.
  UserCreate sameID;
  sameID.ID = u.ID;
  sameID.HashPassword = "h";
  UserCreate sameMobile;
  sameMobile.HashPassword = "h";
  sameMobile.Mobile = mobile;
  UserCreate fresh;
  fresh.HashPassword = "h";
  for (const auto& c : std::vector<Case>{
           {"duplicate id", sameID, d.ID,
            "store: constraint failed: duplicate key value violates unique constraint \"users_pkey\""},
           {"duplicate mobile", sameMobile, d.ID,
            "store: constraint failed: duplicate key value violates unique constraint \"users_mobile_key\""},
           {"missing device", fresh, newID(),
            "store: constraint failed: insert or update on table \"user_devices\" violates foreign key constraint "
            "\"user_devices_device_id\""},
       }) {
    auto r = client_->CreateUserWithDevice(ctx_, c.in, c.device);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrorKind::Constraint)) << c.name;
    EXPECT_EQ(r.error().text(), c.wantText) << c.name;
  }
  // Two users without a mobile number are fine.
  createUser(d);
  createUser(d);
  EXPECT_EQ(links("device_id = $1", {pg::Param::text(d.ID)}), "3");
}

TEST_F(DataOps, LinkingIsIdempotentAndNeedsAnExistingUser) {
  auto d1 = createDevice("lnk-" + newID());
  auto d2 = createDevice("lnk-" + newID());
  auto u = createUser(d1);

  // createUser has already linked d1, and d2 is linked twice here, so the three calls add a single
  // row and the count goes from 1 to 2.
  ASSERT_TRUE(client_->LinkDeviceToUser(ctx_, u.ID, d2.ID));
  ASSERT_TRUE(client_->LinkDeviceToUser(ctx_, u.ID, d2.ID));
  ASSERT_TRUE(client_->LinkDeviceToUser(ctx_, u.ID, d1.ID));
  EXPECT_EQ(links("user_id = $1", {pg::Param::text(u.ID)}), "2");

  auto missing = client_->LinkDeviceToUser(ctx_, newID(), d2.ID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().text(), "store: user not found");
  EXPECT_EQ(links("device_id = $1", {pg::Param::text(d2.ID)}), "1");

  // The two missing sides fail differently: an unknown user gives NotFound, while an unknown
  // device is caught by the foreign key and gives Constraint.
  auto noDevice = client_->LinkDeviceToUser(ctx_, u.ID, newID());
  ASSERT_FALSE(noDevice);
  EXPECT_TRUE(noDevice.error().is(ErrorKind::Constraint)) << noDevice.error().text();
}

// The deletes go through raw_, so the cascade is the work of the foreign keys and not of the
// client. Of the two links, deleting u1 removes one and keeps the device; deleting the device
// removes the other and keeps u2.
TEST_F(DataOps, DeletesCascadeToTheLinksOnly) {
  auto d = createDevice("cas-" + newID());
  auto u1 = createUser(d);
  auto u2 = createUser(d);

  pgRun(*raw_, "DELETE FROM users WHERE id = $1", {pg::Param::text(u1.ID)});
  EXPECT_EQ(links("device_id = $1", {pg::Param::text(d.ID)}), "1");
  EXPECT_EQ(pgValue(*raw_, "SELECT count(*) FROM devices WHERE id = $1", {pg::Param::text(d.ID)}), "1");

  pgRun(*raw_, "DELETE FROM devices WHERE id = $1", {pg::Param::text(d.ID)});
  EXPECT_EQ(links("device_id = $1", {pg::Param::text(d.ID)}), "0");
  EXPECT_EQ(pgValue(*raw_, "SELECT count(*) FROM users WHERE id = $1", {pg::Param::text(u2.ID)}), "1");
}

TEST_F(DataOps, TransactionIsRolledBackUnlessCommitted) {
  const auto deviceID = "tx-" + newID();
  {
    // tx lives in this block alone, because the lookup below depends on the rollback that its
    // destruction brings.
    auto tx = client_->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(tx->CreateDevice(ctx_, DeviceCreate::from(info(deviceID))));
    // Leaving the scope without Commit rolls back.
  }
  EXPECT_TRUE(client_->DeviceByClientID(ctx_, deviceID).error().is(ErrorKind::NotFound));

  auto tx = client_->Begin(ctx_);
  ASSERT_TRUE(tx);
  auto d = tx->CreateDevice(ctx_, DeviceCreate::from(info(deviceID)));
  ASSERT_TRUE(d);
  ASSERT_TRUE(tx->Commit(ctx_));
  EXPECT_TRUE(client_->DeviceByClientID(ctx_, deviceID));
  EXPECT_EQ(tx->Commit(ctx_).error().text(), "store: transaction has already been committed or rolled back");
  EXPECT_FALSE(tx->CreateDevice(ctx_, DeviceCreate::from(info(deviceID))));
}

// After an error PostgreSQL refuses further statements in a transaction until a rollback, either
// of the whole or to a savepoint. LinkDeviceToUser works here after the duplicate key, so
// CreateUserWithDevice has to contain its own failure and leave the transaction usable, with the
// new device still in it.
TEST_F(DataOps, RegistrationConflictPathLinksTheExistingUserInTheSameTransaction) {
  auto d0 = createDevice("reg-" + newID());
  auto existing = createUser(d0);

  const auto deviceID = "reg-" + newID();
  auto tx = client_->Begin(ctx_);
  ASSERT_TRUE(tx);
  auto looked = tx->DeviceByClientID(ctx_, deviceID);
  ASSERT_TRUE(looked.error().is(ErrorKind::NotFound));
  auto d = tx->CreateDevice(ctx_, DeviceCreate::from(info(deviceID)));
  ASSERT_TRUE(d);
  UserCreate in;
  in.ID = existing.ID;
  in.HashPassword = "h";
  auto dup = tx->CreateUserWithDevice(ctx_, in, d->ID);
  ASSERT_FALSE(dup);
  ASSERT_TRUE(dup.error().is(ErrorKind::Constraint));
  auto linked = tx->LinkDeviceToUser(ctx_, existing.ID, d->ID);
  ASSERT_TRUE(linked) << linked.error().text();
  ASSERT_TRUE(tx->Commit(ctx_));
  EXPECT_EQ(links("user_id = $1", {pg::Param::text(existing.ID)}), "2");
}

// PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error. Commit has to
// notice that answer and report a failure, or the caller would believe that the device was stored.
TEST_F(DataOps, CommitOfAnAbortedTransactionIsAnErrorAndWritesNothing) {
  const auto deviceID = "abort-" + newID();
  auto tx = client_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->CreateDevice(ctx_, DeviceCreate::from(info(deviceID))));
  auto bad = tx->LinkDeviceToUser(ctx_, "nobody", "nothing");  // not found: no error in the database
  ASSERT_TRUE(bad.error().is(ErrorKind::NotFound));
  ASSERT_FALSE(tx->Exec(ctx_, "SELECT 1/0"));
  auto st = tx->Commit(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "store: commit: transaction aborted by an earlier error, rolled back");
  EXPECT_TRUE(client_->DeviceByClientID(ctx_, deviceID).error().is(ErrorKind::NotFound));
}

// A savepoint undoes a failed statement alone: what came before it is committed (the PC login's
// device row stays when its link fails).
TEST_F(DataOps, ASavepointKeepsWhatCameBeforeAFailedStatement) {
  const auto deviceID = "sp-" + newID();
  auto tx = client_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->LockKey(ctx_, deviceLockKey(deviceID)));
  ASSERT_TRUE(tx->CreateDevice(ctx_, DeviceCreate::from(info(deviceID))));
  // The savepoint comes after CreateDevice, so rolling back to it lifts the aborted state left by
  // the failed statement while the device row stays.
  ASSERT_TRUE(tx->Savepoint(ctx_, "link_user"));
  ASSERT_FALSE(tx->Exec(ctx_, "SELECT 1/0"));
  ASSERT_TRUE(tx->RollbackToSavepoint(ctx_, "link_user"));
  ASSERT_TRUE(tx->Savepoint(ctx_, "again"));
  ASSERT_TRUE(tx->ReleaseSavepoint(ctx_, "again"));
  ASSERT_TRUE(tx->Commit(ctx_));
  EXPECT_TRUE(client_->DeviceByClientID(ctx_, deviceID));

  // Names are the caller's own identifiers, never text from outside.
  auto other = client_->Begin(ctx_);
  ASSERT_TRUE(other);
  // A savepoint name can't be sent as a bound parameter, so it is checked first. The cases are an
  // empty name, a leading digit, a separator followed by more SQL, and a hyphen.
  for (const char* bad : {"", "1a", "a; DROP TABLE devices", "a-b"}) {
    EXPECT_EQ(other->Savepoint(ctx_, bad).error().text(), "store: invalid savepoint name") << bad;
  }
}

TEST_F(DataOps, StatementLogMasksThePasswordHash) {
  // Standard error goes to a file while the debug client works.
  char path[] = "/tmp/store-stmtlog-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still buffered must leave before descriptor 2 is switched, or it would land in the file.
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  {
    // Shares the suite's pool, so it works on the same migrated database, with the statement log
    // switched on. The block destroys it and tx before standard error is restored.
    Client debug(svc_->client()->pool().shared_from_this(), true);
    auto tx = debug.Begin(ctx_);
    ASSERT_TRUE(tx);
    auto d = tx->CreateDevice(ctx_, DeviceCreate::from(info("log-" + newID())));
    UserCreate in;
    in.HashPassword = "16384$8$1$secret-salt$secret-key";
    (void)tx->CreateUserWithDevice(ctx_, in, d->ID);
    (void)tx->Commit(ctx_);
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  ::unlink(path);
  const auto log = ss.str();
  // The hash must be absent and the mask present. Absence alone would also hold for an empty log.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(log.find("<masked>"), std::string::npos) << log;
  EXPECT_NE(log.find(": begin\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": commit\n"), std::string::npos) << log;
  EXPECT_NE(log.find(".Query: query=INSERT INTO \"devices\""), std::string::npos) << log;
}
