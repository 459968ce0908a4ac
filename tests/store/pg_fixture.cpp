/*
 * Gives the database tests their connections, throw-away databases and a way to compare schemas.
 * Settings come from postgresEnv(), and SQL runs through pgRun, which records an error as a test
 * failure and hands back an empty result without stopping the test. A TempDatabase creates its
 * database on construction and drops it on destruction, both over a separate short connection. For
 * schema checks, catalogueDump() turns the catalogue of the current schema into text lines and
 * describedDump() gives the lines expected after a migration; both are sorted the same way, so
 * they can be compared directly.
 */
#include "store/pg_fixture.hpp"

#include <algorithm>

#include "core/ulid.hpp"

namespace vask::test {

using store::pg::Conn;
using store::pg::Param;
using store::pg::Redactor;
using store::pg::Rows;

namespace {

// Quotes a value for a libpq connection string, where a blank would end an unquoted one. A quote
// or backslash inside gets a backslash in front, so a'b becomes 'a\'b', and an empty value becomes
// ''.
std::string kv(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::unique_ptr<Conn> open(const std::string& conninfo) {
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
  auto c = Conn::open(ctx, conninfo, Redactor{});
  cancel();
  if (!c) {
    ADD_FAILURE() << "connect: " << c.error().text();
    return nullptr;
  }
  return std::move(*c);
}

}  // namespace

config::PostgresConfig pgConfig(const std::string& db) {
  auto e = postgresEnv();
  config::PostgresConfig cfg;
  if (!e) return cfg;
  cfg.address = e->address();
  cfg.user = e->user;
  cfg.password = e->password;
  cfg.db = db.empty() ? e->db : db;
  cfg.sslMode = "disable";
  return cfg;
}

// Returns null without a test failure when no PostgreSQL is configured, but records one when the
// connection fails. An empty db means the configured default.
std::unique_ptr<Conn> pgConnect(const std::string& db) {
  auto e = postgresEnv();
  if (!e) return nullptr;
  return open("host=" + kv(e->host) + " port=" + kv(e->port) + " user=" + kv(e->user) + " password=" + kv(e->password) +
              " dbname=" + kv(db.empty() ? e->db : db) + " sslmode=disable");
}

std::unique_ptr<Conn> pgAdmin(const std::string& db) {
  auto e = postgresEnv();
  auto socket = env("VASK_PG_ADMIN_SOCKET");
  if (!e || socket.empty()) {
    ADD_FAILURE() << "VASK_PG_ADMIN_SOCKET is not set";
    return nullptr;
  }
  // libpq takes a host that begins with a slash as the directory of a Unix socket, and the port is
  // then part of the socket's file name.
  return open("host=" + kv(socket) + " port=" + kv(e->port) + " user=postgres dbname=" + kv(db));
}

Rows pgRun(Conn& c, const std::string& sql, std::vector<Param> params) {
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(30));
  auto r = c.exec(ctx, sql, params);
  cancel();
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().error.text();
    return Rows{};
  }
  return std::move(*r);
}

std::string pgValue(Conn& c, const std::string& sql, std::vector<Param> params) {
  auto r = pgRun(c, sql, std::move(params));
  // No rows, no columns and NULL all give the empty string, so a caller can't tell them from a
  // stored empty text.
  if (r.size() == 0 || r.columns() == 0 || r.isNull(0, 0)) return "";
  return std::string(r.text(0, 0));
}

TempDatabase::TempDatabase() {
  name_ = "store_t_" + newID();
  std::transform(name_.begin(), name_.end(), name_.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto c = pgConnect()) pgRun(*c, "CREATE DATABASE \"" + name_ + "\"");
}

TempDatabase::~TempDatabase() {
  // PostgreSQL won't drop the database a session is connected to, so this uses another connection.
  // FORCE ends sessions that are still open, which would otherwise make the drop fail.
  if (auto c = pgConnect()) pgRun(*c, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
}

std::vector<std::string> catalogueDump(Conn& c) {
  // Columns are numbered with row_number() because ordinal_position keeps a gap where a column was
  // dropped. lpad makes 2 into 02, so it sorts before 10. The regexp cuts the schema out of index
  // definitions, turning ' ON public.devices' into ' ON devices', so that dumps from different
  // schemas match. Each optional part has its own coalesce, as a single NULL would wipe out the
  // whole line.
  static const std::string sql =
      "SELECT 'table ' || c.relname || coalesce(' -- ' || obj_description(c.oid, 'pg_class'), '') "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relkind = 'r' "
      "UNION ALL "
      "SELECT 'column ' || table_name || ' ' || "
      "lpad((row_number() OVER (PARTITION BY table_name ORDER BY ordinal_position))::text, 2, '0') || ' ' || "
      "column_name || ' ' || data_type || "
      "CASE is_nullable WHEN 'YES' THEN ' NULL' ELSE ' NOT NULL' END || coalesce(' DEFAULT ' || column_default, '') || "
      "coalesce(' -- ' || col_description((quote_ident(table_schema) || '.' || quote_ident(table_name))::regclass, "
      "ordinal_position::int), '') "
      "FROM information_schema.columns WHERE table_schema = current_schema() "
      "UNION ALL "
      "SELECT 'constraint ' || c.relname || ' ' || k.conname || ' ' || pg_get_constraintdef(k.oid) "
      "FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() "
      "UNION ALL "
      "SELECT 'index ' || tablename || ' ' || indexname || ' ' || regexp_replace(indexdef, ' ON \\S+\\.', ' ON ') "
      "FROM pg_indexes WHERE schemaname = current_schema()";
  auto r = pgRun(c, sql);
  std::vector<std::string> out;
  for (int i = 0; i < r.size(); ++i) out.emplace_back(r.text(i, 0));
  // UNION ALL promises no order, and sorting here keeps the result independent of the database's
  // collation.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> describedDump() {
  // A primary key shows up twice, as a constraint and as its index, while users_mobile_key is a
  // plain unique index and has an index line alone.
  std::vector<std::string> out = {
      "table devices -- 设备表",
      "table user_devices",
      "table users -- 用户表",
      "column devices 01 id character varying NOT NULL -- 唯一标识",
      "column devices 02 created_at bigint NOT NULL -- 创建时间",
      "column devices 03 updated_at bigint NOT NULL -- 更新时间",
      "column devices 04 os character varying NOT NULL",
      "column devices 05 os_version character varying NOT NULL",
      "column devices 06 app_version character varying NOT NULL",
      "column devices 07 ip character varying NOT NULL",
      "column devices 08 network_type character varying NOT NULL",
      "column devices 09 device_model character varying NOT NULL",
      "column devices 10 device_id character varying NOT NULL",
      "column devices 11 screen_width character varying NOT NULL",
      "column devices 12 screen_height character varying NOT NULL",
      "column devices 13 language character varying NOT NULL",
      "column devices 14 timezone character varying NOT NULL",
      "column users 01 id character varying NOT NULL -- 唯一标识",
      "column users 02 created_at bigint NOT NULL -- 创建时间",
      "column users 03 updated_at bigint NOT NULL -- 更新时间",
      "column users 04 username character varying NULL -- 用户名",
      "column users 05 avatar character varying NULL",
      "column users 06 mobile character varying NULL",
      "column users 07 hash_password bytea NOT NULL",
      "column users 08 blocked boolean NOT NULL DEFAULT false -- 是否停用",
      "column user_devices 01 user_id character varying NOT NULL",
      "column user_devices 02 device_id character varying NOT NULL",
      "constraint devices devices_pkey PRIMARY KEY (id)",
      "constraint users users_pkey PRIMARY KEY (id)",
      "constraint user_devices user_devices_pkey PRIMARY KEY (user_id, device_id)",
      "constraint user_devices user_devices_user_id FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE",
      "constraint user_devices user_devices_device_id FOREIGN KEY (device_id) REFERENCES devices(id) ON DELETE CASCADE",
      "index devices devices_pkey CREATE UNIQUE INDEX devices_pkey ON devices USING btree (id)",
      "index users users_pkey CREATE UNIQUE INDEX users_pkey ON users USING btree (id)",
      "index users users_mobile_key CREATE UNIQUE INDEX users_mobile_key ON users USING btree (mobile)",
      "index user_devices user_devices_pkey CREATE UNIQUE INDEX user_devices_pkey ON user_devices USING btree "
      "(user_id, device_id)",
  };
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vask::test
