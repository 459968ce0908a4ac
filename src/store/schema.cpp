/*
 * Flattens entity descriptions into table layouts. `columns()` joins mixin and own fields,
 * `entityTable` and `joinTable` turn entities and the relation into tables, and `Tables()` keeps
 * the list that `table()` searches. Descriptions and list are function-local statics, built on
 * first call and then shared by reference, so they can use one another whichever is asked for
 * first.
 */
#include "store/schema.hpp"

#include <stdexcept>

namespace vask::store::schema {

const char* sqlType(Type t) {
  switch (t) {
    case Type::String: return "character varying";
    case Type::Int64: return "bigint";
    case Type::Bytes: return "bytea";
    case Type::Bool: return "boolean";
  }
  // Reached only by a value outside the enumerators; without a `default`, compilers can warn about
  // a new type that has no case.
  return "character varying";
}

Mixin IDMixin() {
  return Mixin{{Field{.name = "id", .type = Type::String, .comment = "唯一标识", .immutable = true}}};
}

Mixin TimestampMixin() {
  return Mixin{{
      Field{.name = "created_at", .type = Type::Int64, .comment = "创建时间", .immutable = true},
      Field{.name = "updated_at", .type = Type::Int64, .comment = "更新时间"},
  }};
}

std::vector<Field> Entity::columns() const {
  std::vector<Field> out;
  for (const auto& m : mixins) out.insert(out.end(), m.fields.begin(), m.fields.end());
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

namespace {

// Not nullable and without a default, so a new row needs a value for such a column.
Field text(std::string name) {
  return Field{.name = std::move(name), .type = Type::String};
}

}  // namespace

const Entity& Device() {
  static const Entity e{
      .name = "Device",
      .table = "devices",
      .comment = "设备表",
      .mixins = {IDMixin(), TimestampMixin()},
      .fields = {text("os"), text("os_version"), text("app_version"), text("ip"), text("network_type"),
                 text("device_model"), text("device_id"), text("screen_width"), text("screen_height"), text("language"),
                 text("timezone")},
  };
  return e;
}

const Entity& User() {
  static const Entity e{
      .name = "User",
      .table = "users",
      .comment = "用户表",
      .mixins = {IDMixin(), TimestampMixin()},
      .fields =
          {
              Field{.name = "username", .type = Type::String, .nullable = true, .comment = "用户名"},
              Field{.name = "avatar", .type = Type::String, .nullable = true},
              Field{.name = "mobile", .type = Type::String, .nullable = true, .unique = true},
              Field{.name = "hash_password", .type = Type::Bytes},  // sensitive: never logged
              Field{.name = "blocked", .type = Type::Bool, .defaultSQL = "false", .comment = "是否停用"},
          },
  };
  return e;
}

const ManyToMany& UserDevices() {
  static const ManyToMany r{
      .name = "devices",
      .inverse = "users",
      .owner = &User(),
      .target = &Device(),
      .joinTable = "user_devices",
      .ownerColumn = "user_id",
      .targetColumn = "device_id",
  };
  return r;
}

// Exact, case-sensitive match; the pointer refers into `columns` and is good only while that
// vector is unchanged. Null when no column has the name.
const Column* Table::column(const std::string& n) const {
  for (const auto& c : columns) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

namespace {

Table entityTable(const Entity& e) {
  Table t;
  t.name = e.table;
  t.comment = e.comment;
  for (const auto& f : e.columns()) {
    t.columns.push_back(Column{f.name, sqlType(f.type), f.nullable, f.defaultSQL, f.comment});
    // For example, `mobile` in `users` yields the index "users_mobile_key". PostgreSQL by default
    // lets many rows hold NULL there, so users without a number don't collide.
    if (f.unique)
      t.indexes.push_back(Index{.name = e.table + "_" + f.name + "_key", .columns = {f.name}, .unique = true});
  }
  // Relies on the entity including `IDMixin`, which supplies this column.
  t.primaryKey = {"id"};
  t.primaryKeyName = e.table + "_pkey";
  return t;
}

Table joinTable(const ManyToMany& r) {
  // Read from the mixin so that both reference columns keep the type of the `id` they point to if
  // that ever changes.
  const auto idType = sqlType(IDMixin().fields.front().type);
  Table t;
  t.name = r.joinTable;
  t.columns = {Column{r.ownerColumn, idType, false, std::nullopt, std::nullopt},
               Column{r.targetColumn, idType, false, std::nullopt, std::nullopt}};
  // The pair is the key, so a user and a device can be linked only once.
  t.primaryKey = {r.ownerColumn, r.targetColumn};
  t.primaryKeyName = r.joinTable + "_pkey";
  // Deleting a user or device removes its link rows, not the row on the other side.
  t.foreignKeys = {
      ForeignKey{r.joinTable + "_" + r.ownerColumn, {r.ownerColumn}, r.owner->table, {"id"}, "CASCADE", "NO ACTION"},
      ForeignKey{r.joinTable + "_" + r.targetColumn, {r.targetColumn}, r.target->table, {"id"}, "CASCADE", "NO ACTION"},
  };
  return t;
}

}  // namespace

const std::vector<Table>& Tables() {
  // The join table comes last because its foreign keys need the other two to exist.
  static const std::vector<Table> tables{entityTable(Device()), entityTable(User()), joinTable(UserDevices())};
  return tables;
}

// An unknown name is a programming error, hence the exception instead of a null result.
const Table& table(const std::string& name) {
  for (const auto& t : Tables()) {
    if (t.name == name) return t;
  }
  throw std::logic_error("unknown table " + name);
}

// Doubles embedded quotes, so a"b becomes "a""b".
std::string ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Doubles single quotes, so it's becomes 'it''s'; backslashes are copied unchanged.
std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace vask::store::schema
