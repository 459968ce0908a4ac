// The start-up migration against a real PostgreSQL, one fresh database per test.
#include <gtest/gtest.h>

#include <thread>

#include "store/migrate.hpp"
#include "store/pg_fixture.hpp"
#include "store/postgres.hpp"
#include "support/log_capture.hpp"

using namespace vask;
using namespace vask::test;
using store::Postgres;

namespace {

// Each test has its own database, so it may bend the schema as it likes. conn_ is declared after
// db_ and is therefore destroyed first, which closes the connection before the database is
// dropped.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    VASK_REQUIRE_SERVICE(postgresEnv(), "PostgreSQL");
    db_ = std::make_unique<TempDatabase>();
    conn_ = pgConnect(db_->name());
    ASSERT_NE(conn_, nullptr);
  }

  // Start-up as the service does it: connect, then migrate under one deadline.
  Status startWithMigration() {
    Postgres svc(pgConfig(db_->name()));
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(15));
    auto st = svc.Connect(ctx);
    if (st) st = svc.Migrate(ctx);
    cancel();
    return st;
  }

  // The statements a migration applies now.
  std::vector<std::string> migrateNow(store::MigrateOptions opts = {}) {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(15));
    auto r = store::migrateSchema(ctx, *conn_, opts);
    cancel();
    EXPECT_TRUE(r) << r.error().text();
    // On failure the list is empty, the same as when there was nothing to do; the EXPECT above is
    // what tells the two apart.
    return r ? *r : std::vector<std::string>{};
  }

  std::unique_ptr<TempDatabase> db_;
  std::unique_ptr<store::pg::Conn> conn_;
};

}  // namespace

// Compares the whole catalogue, so something extra fails the test as much as something missing.
// The second pass must give an empty list of statements, which shows that the migration recognises
// its own result.
TEST_F(Migration, EmptyDatabaseGetsExactlyTheDescribedSchemaAndASecondRunChangesNothing) {
  ASSERT_TRUE(startWithMigration());
  EXPECT_EQ(catalogueDump(*conn_), describedDump());

  EXPECT_EQ(migrateNow(), std::vector<std::string>{});
  ASSERT_TRUE(startWithMigration());
  EXPECT_EQ(catalogueDump(*conn_), describedDump());
}

TEST_F(Migration, HandAddedColumnIndexAndForeignKeyAreDroppedAndOtherTablesAreLeftAlone) {
  ASSERT_TRUE(startWithMigration());
  pgRun(*conn_, "CREATE TABLE other (id int PRIMARY KEY, note text)");
  pgRun(*conn_, "CREATE INDEX other_note_idx ON other (note)");
  pgRun(*conn_, "ALTER TABLE devices ADD COLUMN extra text DEFAULT 'x'");
  pgRun(*conn_, "CREATE INDEX devices_device_id_idx ON devices (device_id)");
  pgRun(*conn_, "ALTER TABLE devices ADD CONSTRAINT devices_os_uniq UNIQUE (os, os_version)");
  pgRun(*conn_,
        "ALTER TABLE user_devices ADD CONSTRAINT user_devices_extra FOREIGN KEY (user_id, device_id) "
        "REFERENCES user_devices (user_id, device_id)");
  // Two indexes at this point: the primary key of other and other_note_idx. The migration must
  // leave both, although it drops unknown indexes on the tables it describes.
  auto otherBefore = pgValue(*conn_, "SELECT count(*) FROM pg_indexes WHERE tablename = 'other'");

  // With dropping switched off the additions stay.
  auto kept = migrateNow({.dropColumns = false, .dropIndexes = false});
  EXPECT_TRUE(kept.empty()) << kept.front();
  EXPECT_EQ(pgValue(*conn_, "SELECT count(*) FROM information_schema.columns WHERE column_name = 'extra'"), "1");

  LogCapture logs;
  ASSERT_TRUE(startWithMigration());
  // Every change to an existing table is announced (table, column) before it is applied.
  bool droppedColumnNamed = false;
  for (const auto& r : logs.withMessage("schema migration: changing an existing table")) {
    EXPECT_EQ(stringField(r, "level"), "warn");
    droppedColumnNamed |= stringField(r, "table") == "devices" && stringField(r, "column") == "extra" &&
                          stringField(r, "statement").find("DROP COLUMN") != std::string::npos;
  }
  EXPECT_TRUE(droppedColumnNamed);
  auto dump = catalogueDump(*conn_);
  // describedDump() has no lines for the table other, so they are removed first. The name stands
  // inside lines such as "column other 01 id", but "table other" ends with it, hence the second
  // test.
  std::erase_if(dump,
                [](const std::string& l) { return l.find(" other ") != std::string::npos || l.ends_with(" other"); });
  EXPECT_EQ(dump, describedDump());
  EXPECT_EQ(pgValue(*conn_, "SELECT count(*) FROM pg_indexes WHERE tablename = 'other'"), otherBefore);
  EXPECT_EQ(pgValue(*conn_, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'other'"), "2");
}

TEST_F(Migration, DriftedPropertiesAreBroughtBack) {
  ASSERT_TRUE(startWithMigration());
  // A row makes the repairs run against existing data. The text 'os' has two characters, so it
  // survives the narrowing to varchar(10) and the way back.
  pgRun(*conn_, "INSERT INTO devices VALUES ('d1', 1, 1, 'os', 'v', 'a', 'ip', 'n', 'm', 'dev', 'w', 'h', 'l', 't')");
  // Some of these keep a name and change what stands behind it: users_mobile_key comes back as a
  // plain index on another column, and user_devices_user_id without ON DELETE CASCADE. A migration
  // that compared names alone would miss both.
  for (const char* drift : {
           "ALTER TABLE devices ALTER COLUMN os TYPE varchar(10)",
           "ALTER TABLE devices ALTER COLUMN os_version DROP NOT NULL",
           "ALTER TABLE devices ALTER COLUMN ip SET DEFAULT 'none'",
           "COMMENT ON COLUMN devices.created_at IS 'changed'",
           "COMMENT ON COLUMN devices.os IS 'added'",
           "COMMENT ON TABLE devices IS NULL",
           "COMMENT ON TABLE user_devices IS 'added'",
           "ALTER TABLE users ALTER COLUMN blocked DROP DEFAULT",
           "ALTER TABLE users ALTER COLUMN username SET NOT NULL",
           "DROP INDEX users_mobile_key",
           "CREATE INDEX users_mobile_key ON users (username)",
           "ALTER TABLE user_devices DROP CONSTRAINT user_devices_user_id",
           "ALTER TABLE user_devices ADD CONSTRAINT user_devices_user_id FOREIGN KEY (user_id) REFERENCES users (id)",
           "ALTER TABLE user_devices DROP CONSTRAINT user_devices_device_id",
       }) {
    pgRun(*conn_, drift);
  }
  ASSERT_TRUE(startWithMigration());
  EXPECT_EQ(catalogueDump(*conn_), describedDump());
  EXPECT_EQ(pgValue(*conn_, "SELECT os FROM devices WHERE id = 'd1'"), "os");  // the data survived
}

// The dump numbers columns by position, so the columns given here have to be the first three of
// the described table, in that order. The migration can then append the other eleven and reach the
// same layout.
TEST_F(Migration, MissingTablesAreCreatedBesideExistingOnes) {
  // devices with its leading columns and a row; users and user_devices missing.
  pgRun(*conn_,
        "CREATE TABLE devices (id varchar PRIMARY KEY, created_at bigint NOT NULL, updated_at bigint NOT NULL)");
  ASSERT_TRUE(startWithMigration());
  EXPECT_EQ(catalogueDump(*conn_), describedDump());
}

TEST_F(Migration, AFailingStatementRollsEverythingBack) {
  // users.created_at holds text that cannot become bigint. That statement fails after the
  // devices table and its comments were created by earlier statements of the same run.
  pgRun(*conn_, "CREATE TABLE users (id varchar PRIMARY KEY, created_at text)");
  pgRun(*conn_, "INSERT INTO users VALUES ('u1', 'yesterday')");
  auto before = catalogueDump(*conn_);

  auto st = startWithMigration();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "store: migrate: ALTER TABLE \"users\" ALTER COLUMN \"created_at\" TYPE bigint USING \"created_at\"::bigint: "
      "pg: ERROR: invalid input syntax for type bigint"))
      << st.error().text();
  // PostgreSQL can roll back CREATE and ALTER like other statements, so the dump must be the same
  // as before the run.
  EXPECT_EQ(catalogueDump(*conn_), before);
  // to_regclass gives NULL for a table that doesn't exist.
  EXPECT_EQ(pgValue(*conn_, "SELECT to_regclass('devices') IS NULL"), "t");
  EXPECT_EQ(pgValue(*conn_, "SELECT created_at FROM users"), "yesterday");
}

// Each thread has its own service and writes its own element of results, and conn_ is used only
// after both have ended. Both may find the same empty database, so the migration has to cope with
// another one running beside it.
TEST_F(Migration, InstancesStartingTogetherBothSucceed) {
  Status results[2];
  std::thread a([&] { results[0] = startWithMigration(); });
  std::thread b([&] { results[1] = startWithMigration(); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0]) << results[0].error().text();
  EXPECT_TRUE(results[1]) << results[1].error().text();
  EXPECT_EQ(catalogueDump(*conn_), describedDump());
}

TEST_F(Migration, WorksInTheConnectionsDefaultSchemaOnly) {
  // current_schema() passes over search_path entries that don't exist, so app has to be created
  // before the connection below relies on it.
  pgRun(*conn_, "CREATE SCHEMA app");
  pgRun(*conn_, "CREATE TABLE public.devices (id int)");
  auto e = postgresEnv();
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(15));
  // Written out here because pgConnect takes no options. Setting search_path on this connection
  // alone leaves conn_ as it was, free to check the table in public.
  auto c =
      store::pg::Conn::open(ctx,
                            "host=" + e->host + " port=" + e->port + " user=" + e->user + " password=" + e->password +
                                " dbname=" + db_->name() + " options='-c search_path=app'",
                            {});
  cancel();
  ASSERT_TRUE(c) << c.error().text();
  auto [ctx2, cancel2] = Context::background().withTimeout(std::chrono::seconds(15));
  auto r = store::migrateSchema(ctx2, **c, {});
  cancel2();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(catalogueDump(**c), describedDump());
  // public.devices is another schema's table: untouched.
  EXPECT_EQ(pgValue(*conn_,
                    "SELECT string_agg(column_name, ',') FROM information_schema.columns "
                    "WHERE table_schema = 'public' AND table_name = 'devices'"),
            "id");
}
