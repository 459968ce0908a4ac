// The one description of the stored data: two entities (`Device`, `User`) built from the shared
// column groups `IDMixin` and `TimestampMixin`, and the many-to-many relation between them.
// The table layout (`Tables()`), the DDL, the migration's diff and the column lists of the data
// operations are all derived from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vask::store::schema {

enum class Type { String, Int64, Bytes, Bool };

// The PostgreSQL type of a field type, as the catalogue names it (format_type).
const char* sqlType(Type t);

struct Field {
  std::string name{};  // the column name
  Type type = Type::String;
  bool nullable = false;                    // "optional" fields are NULL when not given
  std::optional<std::string> defaultSQL{};  // a database-side default, as pg_get_expr prints it
  std::optional<std::string> comment{};
  bool unique = false;     // a unique index named "<table>_<column>_key"
  bool immutable = false;  // never written by an update
};

struct Mixin {
  std::vector<Field> fields;
};

// `id`: text primary key, immutable, a service-generated ULID when not given.
Mixin IDMixin();
// `created_at` (immutable) and `updated_at` (refreshed by every update): Unix seconds.
Mixin TimestampMixin();

struct Entity {
  std::string name{};   // "Device"
  std::string table{};  // "devices"
  std::optional<std::string> comment{};
  std::vector<Mixin> mixins{};
  std::vector<Field> fields{};

  // Mixin columns first, in mixin order, then the entity's own fields.
  std::vector<Field> columns() const;
};

// A many-to-many relation: the owner defines the join table (owner column, target column), each
// a foreign key to the `id` of its side, removed together with the row it refers to.
struct ManyToMany {
  std::string name;     // the owner's name of the relation: "devices"
  std::string inverse;  // the target's name of it: "users"
  const Entity* owner;
  const Entity* target;
  std::string joinTable;     // "user_devices"
  std::string ownerColumn;   // "user_id"
  std::string targetColumn;  // "device_id"
};

const Entity& Device();
const Entity& User();
const ManyToMany& UserDevices();

// ---- Table layout (what the description yields on PostgreSQL; also the live state) ----

struct Column {
  std::string name;
  std::string type;  // "character varying", "bigint", "bytea", "boolean", ...
  bool nullable = false;
  std::optional<std::string> defaultSQL;
  std::optional<std::string> comment;
  friend bool operator==(const Column&, const Column&) = default;
};

struct Index {
  std::string name{};
  std::vector<std::string> columns{};
  bool unique = false;
  // Live state only: the index has an expression or a predicate (never equal to a described
  // one), and whether a constraint owns it (dropped through the constraint).
  bool complex = false;
  bool constraint = false;
};

struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string refTable;
  std::vector<std::string> refColumns;
  std::string onDelete = "NO ACTION";  // "CASCADE", "NO ACTION", "RESTRICT", "SET NULL", "SET DEFAULT"
  std::string onUpdate = "NO ACTION";
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};

struct Table {
  std::string name;
  std::optional<std::string> comment;
  std::vector<Column> columns;
  std::vector<std::string> primaryKey;
  std::string primaryKeyName;  // live state only (the database's default name when created)
  std::vector<Index> indexes;  // besides the primary key
  std::vector<ForeignKey> foreignKeys;

  const Column* column(const std::string& n) const;
};

// devices, users, user_devices: the tables the service owns, in creation order.
const std::vector<Table>& Tables();
const Table& table(const std::string& name);

// Quoting for the DDL: "name" and 'literal'.
std::string ident(const std::string& name);
std::string literal(const std::string& text);

}  // namespace vask::store::schema
