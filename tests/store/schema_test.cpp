// The schema description, the migration planner and the pure helpers of the store (no server).
#include <gtest/gtest.h>

#include <algorithm>

#include "store/address.hpp"
#include "store/client.hpp"
#include "store/migrate.hpp"
#include "store/postgres.hpp"
#include "store/schema.hpp"
#include "store/statement_log.hpp"

using namespace vask;
using namespace vask::store;

namespace {

// Turns each column into one line, for example "blocked boolean NOT NULL DEFAULT false -- 是否停用".
// Default and comment appear only when set, so a missing one changes the text and a failed
// comparison shows the column concerned.
std::vector<std::string> columnLines(const schema::Table& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns) {
    out.push_back(c.name + " " + c.type + (c.nullable ? " NULL" : " NOT NULL") +
                  (c.defaultSQL ? " DEFAULT " + *c.defaultSQL : "") + (c.comment ? " -- " + *c.comment : ""));
  }
  return out;
}

}  // namespace

TEST(SchemaDescription, YieldsTheThreeTables) {
  const auto& ts = schema::Tables();
  ASSERT_EQ(ts.size(), 3u);

  // The position is part of what is tested: the tests below also address devices, users and
  // user_devices as 0, 1 and 2.
  const auto& devices = ts[0];
  EXPECT_EQ(devices.name, "devices");
  EXPECT_EQ(devices.comment, "设备表");
  std::vector<std::string> want = {"id character varying NOT NULL -- 唯一标识",
                                   "created_at bigint NOT NULL -- 创建时间", "updated_at bigint NOT NULL -- 更新时间"};
  // These eleven follow the three common columns, giving 14 in all. The comparison is by order, so
  // a column added in the middle of the description has to be added at the same place here.
  for (auto c : {"os", "os_version", "app_version", "ip", "network_type", "device_model", "device_id", "screen_width",
                 "screen_height", "language", "timezone"}) {
    want.push_back(std::string(c) + " character varying NOT NULL");
  }
  EXPECT_EQ(columnLines(devices), want);
  EXPECT_EQ(devices.primaryKey, std::vector<std::string>{"id"});
  EXPECT_TRUE(devices.indexes.empty());  // device_id is neither unique nor indexed
  EXPECT_TRUE(devices.foreignKeys.empty());

  const auto& users = ts[1];
  EXPECT_EQ(users.name, "users");
  EXPECT_EQ(users.comment, "用户表");
  EXPECT_EQ(columnLines(users), (std::vector<std::string>{
                                    "id character varying NOT NULL -- 唯一标识",
                                    "created_at bigint NOT NULL -- 创建时间",
                                    "updated_at bigint NOT NULL -- 更新时间",
                                    "username character varying NULL -- 用户名",
                                    "avatar character varying NULL",
                                    "mobile character varying NULL",
                                    "hash_password bytea NOT NULL",
                                    "blocked boolean NOT NULL DEFAULT false -- 是否停用",
                                }));
  ASSERT_EQ(users.indexes.size(), 1u);
  EXPECT_EQ(users.indexes[0].name, "users_mobile_key");
  EXPECT_EQ(users.indexes[0].columns, std::vector<std::string>{"mobile"});
  EXPECT_TRUE(users.indexes[0].unique);

  const auto& link = ts[2];
  EXPECT_EQ(link.name, "user_devices");
  // An absent comment is an empty optional, which differs from a comment with no text.
  EXPECT_FALSE(link.comment);
  EXPECT_EQ(columnLines(link),
            (std::vector<std::string>{"user_id character varying NOT NULL", "device_id character varying NOT NULL"}));
  EXPECT_EQ(link.primaryKey, (std::vector<std::string>{"user_id", "device_id"}));
  // CASCADE is the delete rule and shows up in the generated SQL as ON DELETE CASCADE. The NO
  // ACTION after it leaves no trace in that SQL.
  EXPECT_EQ(link.foreignKeys, (std::vector<schema::ForeignKey>{
                                  {"user_devices_user_id", {"user_id"}, "users", {"id"}, "CASCADE", "NO ACTION"},
                                  {"user_devices_device_id", {"device_id"}, "devices", {"id"}, "CASCADE", "NO ACTION"},
                              }));
}

TEST(SchemaDescription, EntitiesAreBuiltFromTheMixinsAndTheRelation) {
  EXPECT_EQ(schema::Device().columns().front().name, "id");
  EXPECT_TRUE(schema::Device().columns().front().immutable);
  EXPECT_TRUE(schema::User().columns()[1].immutable);   // created_at
  EXPECT_FALSE(schema::User().columns()[2].immutable);  // updated_at
  // Compares addresses, so schema::User() has to return the same object on every call and not a
  // copy.
  EXPECT_EQ(schema::UserDevices().owner, &schema::User());
  EXPECT_EQ(schema::UserDevices().name, "devices");
  EXPECT_EQ(schema::UserDevices().inverse, "users");
}

TEST(MigrationPlan, EmptyDatabaseCreatesEverythingInDependencyOrder) {
  // The second argument is the live state; an empty one stands for a database without tables. The
  // third holds the options, here with their defaults.
  auto plan = planMigration(schema::Tables(), {}, {});
  ASSERT_FALSE(plan.empty());
  // Checked against the helper first and then against the literal text, so a change in
  // createTableSQL cannot pass just because both sides changed together.
  EXPECT_EQ(plan[0], createTableSQL(schema::Tables()[0]));
  EXPECT_EQ(plan[0],
            "CREATE TABLE \"devices\" (\"id\" character varying NOT NULL, \"created_at\" bigint NOT NULL, "
            "\"updated_at\" bigint NOT NULL, \"os\" character varying NOT NULL, \"os_version\" character varying NOT "
            "NULL, \"app_version\" character varying NOT NULL, \"ip\" character varying NOT NULL, \"network_type\" "
            "character varying NOT NULL, \"device_model\" character varying NOT NULL, \"device_id\" character "
            "varying NOT NULL, \"screen_width\" character varying NOT NULL, \"screen_height\" character varying NOT "
            "NULL, \"language\" character varying NOT NULL, \"timezone\" character varying NOT NULL, PRIMARY KEY "
            "(\"id\"))");
  // Foreign keys come last, after both referenced tables exist.
  auto fk = std::find_if(plan.begin(), plan.end(), [](auto& s) { return s.find("FOREIGN KEY") != std::string::npos; });
  // Without this check the loop below would pass on a plan that has no foreign keys at all.
  ASSERT_NE(fk, plan.end());
  for (auto it = fk; it != plan.end(); ++it) EXPECT_NE(it->find("FOREIGN KEY"), std::string::npos) << *it;
  // The foreign keys keep the order of the description, so the one for device_id, described
  // second, ends the plan.
  EXPECT_EQ(plan.back(),
            "ALTER TABLE \"user_devices\" ADD CONSTRAINT \"user_devices_device_id\" FOREIGN KEY (\"device_id\") "
            "REFERENCES \"devices\" (\"id\") ON DELETE CASCADE");
  EXPECT_NE(std::find(plan.begin(), plan.end(), "CREATE UNIQUE INDEX \"users_mobile_key\" ON \"users\" (\"mobile\")"),
            plan.end());
  EXPECT_NE(std::find(plan.begin(), plan.end(), "COMMENT ON COLUMN \"users\".\"blocked\" IS '是否停用'"), plan.end());
  // rfind with position 0 matches only at the start of a statement, so this counts statements that
  // begin with DROP.
  EXPECT_EQ(std::count_if(plan.begin(), plan.end(), [](auto& s) { return s.rfind("DROP", 0) == 0; }), 0);
}

TEST(MigrationPlan, DescribedStateNeedsNothing) {
  // With the description as the live state there is nothing to do, so migrating a database that is
  // already up to date issues no statements.
  EXPECT_TRUE(planMigration(schema::Tables(), schema::Tables(), {}).empty());
}

TEST(MigrationPlan, DifferencesBecomeStatements) {
  // A copy, which the lines below turn into a database that has drifted; the description itself
  // stays as it is.
  auto live = schema::Tables();
  auto& devices = live[0];
  // Appended at the end, so the indices used below still fit: after id, created_at and updated_at,
  // column 3 is os and column 4 is os_version.
  devices.columns.push_back({"extra", "text", true, std::nullopt, std::nullopt});
  devices.indexes.push_back({.name = "devices_device_id_idx", .columns = {"device_id"}});
  devices.columns[3].type = "character varying(10)";  // os
  devices.columns[4].nullable = true;                 // os_version
  devices.comment = "old";
  auto& users = live[1];
  // The description has a default here and the live table has none, which must lead to SET
  // DEFAULT.
  users.columns[7].defaultSQL.reset();  // blocked
  users.columns[3].comment = "名字";    // username
  // The index keeps its name but covers another column. PostgreSQL cannot change the columns of an
  // existing index, so the plan has to drop it and create it again.
  users.indexes[0].columns = {"username"};
  auto& link = live[2];
  // A changed delete rule likewise means dropping the constraint and adding it anew.
  link.foreignKeys[0].onDelete = "NO ACTION";
  // Removes the key on device_id from the live state, so that one needs only an ADD and no DROP.
  link.foreignKeys.pop_back();

  struct Case {
    MigrateOptions opts;
    std::vector<std::string> want;
  };
  // Expected whatever the options say. DROP INDEX is among them although one plan is made with
  // dropIndexes off, because this index is dropped to be rebuilt and not because it is surplus.
  const std::vector<std::string> always = {
      "ALTER TABLE \"user_devices\" DROP CONSTRAINT \"user_devices_user_id\"",
      "DROP INDEX \"users_mobile_key\"",
      "ALTER TABLE \"devices\" ALTER COLUMN \"os\" TYPE character varying USING \"os\"::character varying",
      "ALTER TABLE \"devices\" ALTER COLUMN \"os_version\" SET NOT NULL",
  };
  auto plan = planMigration(schema::Tables(), live, {});
  // The options protect only what the description does not know: the column extra and the index
  // devices_device_id_idx.
  auto keep = planMigration(schema::Tables(), live, {.dropColumns = false, .dropIndexes = false});
  for (const auto& s : always) {
    EXPECT_NE(std::find(plan.begin(), plan.end(), s), plan.end()) << s;
    EXPECT_NE(std::find(keep.begin(), keep.end(), s), keep.end()) << s;
  }
  for (const auto& s : {
           std::string("DROP INDEX \"devices_device_id_idx\""),
           std::string("ALTER TABLE \"devices\" DROP COLUMN \"extra\""),
       }) {
    EXPECT_NE(std::find(plan.begin(), plan.end(), s), plan.end()) << s;
    // The same statement must be present in one plan and absent from the other, which ties it to
    // the option.
    EXPECT_EQ(std::find(keep.begin(), keep.end(), s), keep.end()) << s;
  }
  for (const auto& s : {
           std::string("COMMENT ON TABLE \"devices\" IS '设备表'"),
           std::string("ALTER TABLE \"users\" ALTER COLUMN \"blocked\" SET DEFAULT false"),
           std::string("COMMENT ON COLUMN \"users\".\"username\" IS '用户名'"),
           std::string("CREATE UNIQUE INDEX \"users_mobile_key\" ON \"users\" (\"mobile\")"),
           std::string("ALTER TABLE \"user_devices\" ADD CONSTRAINT \"user_devices_user_id\" FOREIGN KEY "
                       "(\"user_id\") REFERENCES \"users\" (\"id\") ON DELETE CASCADE"),
           std::string("ALTER TABLE \"user_devices\" ADD CONSTRAINT \"user_devices_device_id\" FOREIGN KEY "
                       "(\"device_id\") REFERENCES \"devices\" (\"id\") ON DELETE CASCADE"),
       }) {
    // The order of the statements is not checked here, only that each of them is in the plan.
    EXPECT_NE(std::find(plan.begin(), plan.end(), s), plan.end()) << s;
  }
  // Never a table drop.
  for (const auto& s : plan) EXPECT_EQ(s.find("DROP TABLE"), std::string::npos) << s;
}

TEST(Address, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  };
  // An empty err marks a case that must succeed. Brackets are needed around an IPv6 host and are
  // removed from the result: "[::1]:5432" gives "::1" and "5432". Without them "::1:5432" is
  // rejected, as it is unclear which colon starts the port. An empty host, as in ":5432", is
  // accepted.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:5432", "127.0.0.1", "5432", ""},
           {"db:5432", "db", "5432", ""},
           {"[::1]:5432", "::1", "5432", ""},
           {":5432", "", "5432", ""},
           {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
           {"::1:5432", "", "", "address ::1:5432: too many colons in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"[::1:5432", "", "", "address [::1:5432: missing ']' in address"},
           {"[::1]x:5432", "", "", "address [::1]x:5432: missing port in address"},
           {"a]:5432", "", "", "address a]:5432: unexpected ']' in address"},
       }) {
    auto r = vask::store::splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(PostgresDSN, BuildsTheURL) {
  struct Case {
    std::string address, user, password, db, sslMode, want;
  };
  // User, password and database are percent-encoded, so "p@ss/w?r:d" becomes "p%40ss%2Fw%3Fr%3Ad"
  // and cannot be taken for the end of the user part or the start of the path or query. An empty
  // password keeps its colon, as in "vask:@db", and an IPv6 host keeps its brackets.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:5432", "vask", "pw", "vask", "disable",
            "postgres://vask:pw@127.0.0.1:5432/vask?sslmode=disable"},
           {"[::1]:5432", "vask", "pw", "vask", "disable", "postgres://vask:pw@[::1]:5432/vask?sslmode=disable"},
           {"db:5432", "vask", "pw", "vask", "require", "postgres://vask:pw@db:5432/vask?sslmode=require"},
           {"db:5432", "vask", "", "vask", "disable", "postgres://vask:@db:5432/vask?sslmode=disable"},
           {"db:5432", "us er", "p@ss/w?r:d", "my db/x", "verify-full",
            "postgres://us%20er:p%40ss%2Fw%3Fr%3Ad@db:5432/my%20db%2Fx?sslmode=verify-full"},
       }) {
    config::PostgresConfig cfg;
    cfg.address = c.address;
    cfg.user = c.user;
    cfg.password = c.password;
    cfg.db = c.db;
    cfg.sslMode = c.sslMode;
    // DSN() works from the settings alone, so it needs neither Connect nor a server.
    Postgres svc(cfg);
    auto dsn = svc.DSN();
    ASSERT_TRUE(dsn) << dsn.error().text();
    EXPECT_EQ(*dsn, c.want);
  }
}

TEST(PostgresDSN, AddressWithoutPortFailsAndNothingIsOpened) {
  config::PostgresConfig cfg;
  cfg.address = "127.0.0.1";
  cfg.user = "u";
  cfg.password = "secret-pw";
  cfg.db = "d";
  Postgres svc(cfg);
  // The address is quoted twice, once by the service and once by the error of splitHostPort that
  // it wraps.
  const std::string want = "postgres: invalid address \"127.0.0.1\": address 127.0.0.1: missing port in address";
  EXPECT_EQ(svc.DSN().error().text(), want);
  // The context has no deadline. Connect fails on the address, with the same text as DSN(), before
  // there is anything to wait for.
  auto st = svc.Connect(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), want);
  EXPECT_EQ(svc.client(), nullptr);
}

TEST(PostgresService, UnconnectedService) {
  Postgres svc(config::PostgresConfig{});
  // Migrate needs the client that Connect creates and reports its absence as an error instead of
  // dereferencing null.
  auto st = svc.Migrate(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "postgres: data-access client is nil (was Connect called?)");
  // Closing without a connection succeeds, and so does closing again, so cleanup code need not
  // know whether Connect was called.
  EXPECT_TRUE(svc.Close());
  EXPECT_TRUE(svc.Close());
}

TEST(StatementLog, MasksSecretArguments) {
  // One argument for each form of output: text is printed as it is, bytes flagged true become
  // <masked>, null becomes <nil>, and bytes without the flag show only their length, here 3. The
  // flag has to be set by whoever builds the parameter.
  const pg::Param args[] = {pg::Param::text("01J0ABC"), pg::Param::bytes("16384$8$1$abcdef", true), pg::Param::null(),
                            pg::Param::bytes("xyz")};
  auto line = StatementLog::format("Tx(3)", "INSERT ...", args);
  EXPECT_EQ(line, "store: Tx(3).Query: query=INSERT ... args=[01J0ABC <masked> <nil> <3 bytes>]\n");
}

TEST(Entities, TextFormLeavesThePasswordHashOut) {
  User u;
  u.ID = "01J0000000000000000000000A";
  u.HashPassword = "16384$8$1$00ff$beef";
  u.Mobile = "123";
  auto s = toString(u);
  EXPECT_EQ(s.find("beef"), std::string::npos) << s;
  // Finding another field in the text shows that the hash is missing because it was left out, not
  // because the output is empty.
  EXPECT_NE(s.find("mobile=123"), std::string::npos) << s;
}

TEST(Redactor, ReplacesSecretsAndTheirEncodedForms) {
  pg::Redactor r;
  // One add() covers both spellings. The encoded one matters because the password appears in that
  // form in the connection URL.
  r.add("p@ss:w");
  // The replacement has a fixed length of five, for 6 characters of plain text as for 10 of
  // encoded text, so it does not give away how long the secret is.
  EXPECT_EQ(r.apply("x p@ss:w y p%40ss%3Aw z"), "x xxxxx y xxxxx z");
}

TEST(PostgresService, EmptySSLModeBecomesDisable) {
  config::PostgresConfig section;
  section.address = "db:5432";
  section.user = "u";
  section.db = "d";
  // The section leaves sslMode unset and serviceSettings fills in "disable". The unset password
  // still yields the colon after the user.
  EXPECT_EQ(Postgres(serviceSettings(section)).DSN().value(), "postgres://u:@db:5432/d?sslmode=disable");
  section.sslMode = "verify-ca";
  // A mode that is set passes through unchanged.
  EXPECT_EQ(serviceSettings(section).sslMode, "verify-ca");
}

TEST(PostgresService, UnusableSettingsFailToOpenWithoutRevealingThePassword) {
  config::PostgresConfig cfg;
  cfg.address = "127.0.0.1:1";
  cfg.user = "u";
  cfg.db = "d";
  // The explicit length of 9 (6 + 1 + 2) keeps the NUL and the two characters after it; without it
  // the string would end at "Secret".
  cfg.password = std::string("Secret\0pw", 9);  // libpq refuses a NUL byte in any value
  Postgres svc(cfg);
  auto st = svc.Connect(Context::background());
  ASSERT_FALSE(st);
  // "open failed" rather than "ping failed" tells that the settings were refused before the server
  // was tried, so the address need not lead anywhere.
  EXPECT_TRUE(st.error().text().starts_with("postgres: open failed: pg: ")) << st.error().text();
  EXPECT_EQ(st.error().text().find("Secret"), std::string::npos) << st.error().text();
  // As after a failed ping, no client is left behind.
  EXPECT_EQ(svc.client(), nullptr);
}
