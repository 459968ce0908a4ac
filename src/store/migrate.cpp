/*
 * Compares a described set of tables with the PostgreSQL catalogue and runs the DDL that closes
 * the gap. migrateSchema opens a transaction and takes an advisory lock, readLiveTables turns four
 * catalogue queries into Table values, and planMigrationSteps compares those with the described
 * tables without touching the connection. The resulting statements are then run one by one in plan
 * order. Lock, catalogue read and changes share the transaction, so an instance waiting for the
 * lock reads the catalogue only after the holder has committed or rolled back. The small builders
 * at the top only return SQL text.
 */
#include "store/migrate.hpp"

#include <algorithm>
#include <map>

#include "core/log.hpp"
#include "store/statement_log.hpp"

namespace vask::store {

using schema::Column;
using schema::ForeignKey;
using schema::ident;
using schema::Index;
using schema::literal;
using schema::Table;

namespace {

// Serialises migrations of instances that start at the same time (pg_advisory_xact_lock key).
constexpr const char* kMigrationLockKey = "5732463121093591041";

// Keeps the given order, which is significant for key and index columns. An empty list gives an
// empty string.
std::string identList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    out.append(ident(names[i]));
  }
  return out;
}

// Only the name goes through ident; type and defaultSQL are inserted as raw SQL. A non-null bigint
// with default 0 ends in "bigint NOT NULL DEFAULT 0".
std::string columnDef(const Column& c) {
  std::string s = ident(c.name) + " " + c.type;
  if (!c.nullable) s += " NOT NULL";
  if (c.defaultSQL) s += " DEFAULT " + *c.defaultSQL;
  return s;
}

// COMMENT ... IS NULL removes a comment in PostgreSQL, so an absent value clears whatever the live
// object carries.
std::string commentValue(const std::optional<std::string>& c) {
  return c ? literal(*c) : std::string("NULL");
}

std::string commentOnColumn(const std::string& table, const Column& c) {
  return "COMMENT ON COLUMN " + ident(table) + "." + ident(c.name) + " IS " + commentValue(c.comment);
}

std::string createIndexSQL(const std::string& table, const Index& i) {
  return std::string(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + ident(i.name) + " ON " + ident(table) +
         " (" + identList(i.columns) + ")";
}

// PostgreSQL refuses DROP INDEX on an index that backs a constraint. Dropping the constraint
// removes its index as well.
std::string dropIndexSQL(const std::string& table, const Index& i) {
  if (i.constraint) return "ALTER TABLE " + ident(table) + " DROP CONSTRAINT " + ident(i.name);
  return "DROP INDEX " + ident(i.name);
}

std::string addForeignKeySQL(const std::string& table, const ForeignKey& f) {
  std::string s = "ALTER TABLE " + ident(table) + " ADD CONSTRAINT " + ident(f.name) + " FOREIGN KEY (" +
                  identList(f.columns) + ") REFERENCES " + ident(f.refTable) + " (" + identList(f.refColumns) + ")";
  // NO ACTION is PostgreSQL's default, so the clause is left out. The spelling has to match what
  // actionName returns.
  if (f.onDelete != "NO ACTION") s += " ON DELETE " + f.onDelete;
  if (f.onUpdate != "NO ACTION") s += " ON UPDATE " + f.onUpdate;
  return s;
}

std::string dropConstraintSQL(const std::string& table, const std::string& name) {
  return "ALTER TABLE " + ident(table) + " DROP CONSTRAINT " + ident(name);
}

// Column order counts: (a, b) and (b, a) are different indexes. The constraint flag is not
// compared, so the index behind a live unique constraint satisfies a described unique index of the
// same name and columns.
bool sameIndex(const Index& want, const Index& have) {
  return !have.complex && want.unique == have.unique && want.columns == have.columns;
}

// The pointer refers into the vector and is valid only while that vector is unchanged; a missing
// name gives null.
template <class T>
const T* byName(const std::vector<T>& items, const std::string& name) {
  for (const auto& i : items) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

}  // namespace

std::string createTableSQL(const Table& t) {
  std::string s = "CREATE TABLE " + ident(t.name) + " (";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i) s += ", ";
    s += columnDef(t.columns[i]);
  }
  // "PRIMARY KEY ()" is a syntax error, so a table without a key gets no clause.
  if (!t.primaryKey.empty()) s += ", PRIMARY KEY (" + identList(t.primaryKey) + ")";
  s += ")";
  return s;
}

// Only `desired` is walked, so a live table that is not described yields no statement. Objects are
// matched by name alone; a differing definition under the same name is altered or replaced. Within
// a phase, statements keep the order in which they were added.
std::vector<MigrationStep> planMigrationSteps(const std::vector<Table>& desired, const std::vector<Table>& live,
                                              const MigrateOptions& opts) {
  // Phases, applied in this order so that every statement finds what it depends on: drop
  // foreign keys and indexes, create and alter tables, create indexes, add foreign keys.
  std::vector<MigrationStep> dropFKs, dropIndexes, tables, addIndexes, addFKs;

  for (const auto& want : desired) {
    const Table* have = byName(live, want.name);
    const auto& tn = want.name;
    // `what`: the column, index or constraint the statement changes (empty for the table).
    auto step = [&](std::string sql, std::string_view what = {}) {
      // existingTable is true for every step of a table found in `live`, including harmless ones
      // such as a changed comment.
      return MigrationStep{std::move(sql), tn, std::string(what), have != nullptr};
    };
    if (!have) {
      tables.push_back(step(createTableSQL(want)));
      if (want.comment) tables.push_back(step("COMMENT ON TABLE " + ident(tn) + " IS " + literal(*want.comment)));
      for (const auto& c : want.columns) {
        if (c.comment) tables.push_back(step(commentOnColumn(tn, c), c.name));
      }
      for (const auto& i : want.indexes) addIndexes.push_back(step(createIndexSQL(tn, i), i.name));
      // Foreign keys wait for the last phase because the referenced table may come later in
      // `desired`, and the unique index the key relies on may only be created in the phase before.
      for (const auto& f : want.foreignKeys) addFKs.push_back(step(addForeignKeySQL(tn, f), f.name));
      continue;
    }

    // Foreign keys: extra ones go (with index dropping on), changed ones are re-created.
    for (const auto& f : have->foreignKeys) {
      const ForeignKey* w = byName(want.foreignKeys, f.name);
      if (!w) {
        if (opts.dropIndexes) dropFKs.push_back(step(dropConstraintSQL(tn, f.name), f.name));
      } else if (!(*w == f)) {
        // A changed key is replaced even with dropIndexes off. The drop lands in the first phase
        // and the add in the last, so the constraint name is free again by then.
        dropFKs.push_back(step(dropConstraintSQL(tn, f.name), f.name));
        addFKs.push_back(step(addForeignKeySQL(tn, *w), w->name));
      }
    }
    for (const auto& w : want.foreignKeys) {
      if (!byName(have->foreignKeys, w.name)) addFKs.push_back(step(addForeignKeySQL(tn, w), w.name));
    }

    // Indexes, the same way.
    for (const auto& i : have->indexes) {
      const Index* w = byName(want.indexes, i.name);
      if (!w) {
        if (opts.dropIndexes) dropIndexes.push_back(step(dropIndexSQL(tn, i), i.name));
      } else if (!sameIndex(*w, i)) {
        // Old and new index share a name, so the drop has to run before the create; the phase
        // order sees to that.
        dropIndexes.push_back(step(dropIndexSQL(tn, i), i.name));
        addIndexes.push_back(step(createIndexSQL(tn, *w), w->name));
      }
    }
    for (const auto& w : want.indexes) {
      if (!byName(have->indexes, w.name)) addIndexes.push_back(step(createIndexSQL(tn, w), w.name));
    }

    // Columns: add the missing, change what differs, drop the extra.
    const std::string alter = "ALTER TABLE " + ident(tn) + " ";
    // A renamed column looks like one missing and one extra column: the new name is added without
    // the old values, and the old one is dropped with its data when dropColumns is on.
    for (const auto& c : want.columns) {
      const Column* h = have->column(c.name);
      if (!h) {
        // PostgreSQL rejects a NOT NULL column without a default when the table already holds
        // rows, so such a column needs defaultSQL.
        tables.push_back(step(alter + "ADD COLUMN " + columnDef(c), c.name));
        if (c.comment) tables.push_back(step(commentOnColumn(tn, c), c.name));
        continue;
      }
      const std::string col = alter + "ALTER COLUMN " + ident(c.name) + " ";
      // Types are compared as text with the output of format_type, so the description must use
      // that spelling. A described "int8" would differ from the live "bigint" on every run. The
      // USING cast permits conversions PostgreSQL does not make by itself, such as text to
      // integer; a value that cannot be cast fails the migration.
      if (h->type != c.type)
        tables.push_back(step(col + "TYPE " + c.type + " USING " + ident(c.name) + "::" + c.type, c.name));
      // SET NOT NULL fails if a row holds a null in this column, and the whole migration is then
      // rolled back.
      if (h->nullable != c.nullable)
        tables.push_back(step(col + (c.nullable ? "DROP NOT NULL" : "SET NOT NULL"), c.name));
      // Defaults are compared as text too, with the expression as pg_get_expr prints it. A default
      // of 'x' on a text column reads back as 'x'::text, so that is the form to describe.
      if (h->defaultSQL != c.defaultSQL) {
        tables.push_back(
            step(col + (c.defaultSQL ? "SET DEFAULT " + *c.defaultSQL : std::string("DROP DEFAULT")), c.name));
      }
      if (h->comment != c.comment) tables.push_back(step(commentOnColumn(tn, c), c.name));
    }
    if (opts.dropColumns) {
      for (const auto& h : have->columns) {
        if (!want.column(h.name)) tables.push_back(step(alter + "DROP COLUMN " + ident(h.name), h.name));
      }
    }

    // Compared in column order. This follows the column changes because a new key may name a
    // column that was added just above.
    if (have->primaryKey != want.primaryKey) {
      // The constraint is dropped under the name read from the catalogue, which need not be the
      // one PostgreSQL would choose by default.
      if (!have->primaryKey.empty())
        tables.push_back(step(dropConstraintSQL(tn, have->primaryKeyName), have->primaryKeyName));
      if (!want.primaryKey.empty())
        tables.push_back(step(alter + "ADD PRIMARY KEY (" + identList(want.primaryKey) + ")"));
    }
    if (have->comment != want.comment) {
      tables.push_back(step("COMMENT ON TABLE " + ident(tn) + " IS " + commentValue(want.comment)));
    }
  }

  std::vector<MigrationStep> out;
  // The order of this list fixes the execution order. For a table with one changed foreign key and
  // one new column the result is: drop the key, add the column, add the key.
  for (auto* phase : {&dropFKs, &dropIndexes, &tables, &addIndexes, &addFKs}) {
    out.insert(out.end(), std::make_move_iterator(phase->begin()), std::make_move_iterator(phase->end()));
  }
  return out;
}

std::vector<std::string> planMigration(const std::vector<Table>& desired, const std::vector<Table>& live,
                                       const MigrateOptions& opts) {
  std::vector<std::string> out;
  for (auto& s : planMigrationSteps(desired, live, opts)) out.push_back(std::move(s.sql));
  return out;
}

namespace {

// A one-dimensional PostgreSQL text array ({a,"b c",NULL}) of names.
std::vector<std::string> parseTextArray(std::string_view s) {
  std::vector<std::string> out;
  // Text without the outer braces, such as the empty text read from a NULL, gives an empty list.
  // "{}" does too, since nothing is left for the loop.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return out;
  s = s.substr(1, s.size() - 2);
  std::size_t i = 0;
  while (i < s.size()) {
    std::string item;
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the item:
        // {"a\"b",c} gives a"b and c.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item.push_back(s[i++]);
      }
      ++i;  // closing quote
    } else {
      while (i < s.size() && s[i] != ',') item.push_back(s[i++]);
    }
    out.push_back(std::move(item));
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

// Maps the action codes of pg_constraint to SQL keywords. Code 'a', an empty value and any unknown
// code give NO ACTION. The result is compared with the described action as text, so both must be
// spelled alike.
std::string actionName(std::string_view code) {
  switch (code.empty() ? 'a' : code[0]) {
    case 'c': return "CASCADE";
    case 'r': return "RESTRICT";
    case 'n': return "SET NULL";
    case 'd': return "SET DEFAULT";
    default: return "NO ACTION";
  }
}

// The counterpart of parseTextArray. Every name is quoted, so commas, braces or the word NULL
// inside it stay plain text: a and b"c give {"a","b\"c"}. The array is bound as one parameter, and
// an empty list gives "{}", which matches no table.
std::string namesArray(const std::vector<std::string>& names) {
  std::string s = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ",";
    s += "\"";
    for (char c : names[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += "\"";
  }
  return s + "}";
}

// relkind 'r' is an ordinary and 'p' a partitioned table; views and other relations are left out.
const std::string kTablesSQL =
    "SELECT c.relname, pg_catalog.obj_description(c.oid, 'pg_class') "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND c.relname = ANY($1::text[])";

// System columns have attnum below 1, and dropped columns stay in pg_attribute with attisdropped
// set, so both are filtered out. The LEFT JOIN keeps columns without a default, whose expression
// is then null.
const std::string kColumnsSQL =
    "SELECT c.relname, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid), pg_catalog.col_description(c.oid, a.attnum) "
    "FROM pg_catalog.pg_attribute a "
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND c.relname = ANY($1::text[]) "
    "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY c.relname, a.attnum";

// Primary keys and foreign keys. The referenced table is schema-qualified when it lies outside
// the connection's schema, so that it never equals a described one.
const std::string kConstraintsSQL =
    "SELECT c.relname, k.conname, k.contype, "
    "ARRAY(SELECT a.attname FROM unnest(k.conkey) WITH ORDINALITY u(n, i) "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.n ORDER BY u.i)::text[], "
    "CASE WHEN fn.nspname = n.nspname THEN fc.relname ELSE fn.nspname || '.' || fc.relname END, "
    "ARRAY(SELECT a.attname FROM unnest(k.confkey) WITH ORDINALITY u(n, i) "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.n ORDER BY u.i)::text[], "
    "k.confdeltype, k.confupdtype "
    "FROM pg_catalog.pg_constraint k "
    "JOIN pg_catalog.pg_class c ON c.oid = k.conrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_class fc ON fc.oid = k.confrelid "
    "LEFT JOIN pg_catalog.pg_namespace fn ON fn.oid = fc.relnamespace "
    "WHERE n.nspname = current_schema() AND c.relname = ANY($1::text[]) AND k.contype IN ('p', 'f') "
    "ORDER BY c.relname, k.conname";

// Indexes other than the primary key's. Expression, partial, covering and non-btree indexes
// are marked complex: they never equal a described index.
const std::string kIndexesSQL =
    "SELECT c.relname, i.relname, x.indisunique, "
    "(x.indexprs IS NOT NULL OR x.indpred IS NOT NULL OR x.indnatts <> x.indnkeyatts OR am.amname <> 'btree' "
    "OR NOT x.indisvalid), "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conindid = x.indexrelid "
    "AND k.conrelid = x.indrelid AND k.contype IN ('u', 'x', 'p')), "
    "ARRAY(SELECT a.attname FROM unnest(x.indkey::int2[]) WITH ORDINALITY u(n, i) "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = u.n ORDER BY u.i)::text[] "
    "FROM pg_catalog.pg_index x "
    "JOIN pg_catalog.pg_class c ON c.oid = x.indrelid "
    "JOIN pg_catalog.pg_class i ON i.oid = x.indexrelid "
    "JOIN pg_catalog.pg_am am ON am.oid = i.relam "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = current_schema() AND c.relname = ANY($1::text[]) AND NOT x.indisprimary "
    "ORDER BY c.relname, i.relname";

}  // namespace

// The first query creates one entry per existing table, and the other three attach columns,
// constraints and indexes to it by name. The result follows the order of `names`, which should be
// distinct because each entry is moved out of the map when its name is met.
Result<std::vector<Table>> readLiveTables(const Context& ctx, pg::Conn& conn, const std::vector<std::string>& names) {
  const pg::Param arg[] = {pg::Param::text(namesArray(names))};
  std::map<std::string, Table> found;
  std::vector<std::string> order;

  auto tables = conn.exec(ctx, kTablesSQL, arg);
  if (!tables) return std::unexpected(tables.error().error);
  for (int r = 0; r < tables->size(); ++r) {
    Table t;
    t.name = tables->text(r, 0);
    t.comment = tables->optText(r, 1);
    // The map's pair builds its key before its value, so the name is copied before the table is
    // moved.
    found.emplace(t.name, std::move(t));
  }

  auto columns = conn.exec(ctx, kColumnsSQL, arg);
  if (!columns) return std::unexpected(columns.error().error);
  for (int r = 0; r < columns->size(); ++r) {
    auto it = found.find(std::string(columns->text(r, 0)));
    // Under read committed each query sees its own snapshot, so a table created since the first
    // query can turn up here without an entry; its rows are skipped.
    if (it == found.end()) continue;
    // The query returns attnotnull, the opposite of nullable, hence the negation.
    it->second.columns.push_back(Column{std::string(columns->text(r, 1)), std::string(columns->text(r, 2)),
                                        !columns->boolean(r, 3), columns->optText(r, 4), columns->optText(r, 5)});
  }

  auto cons = conn.exec(ctx, kConstraintsSQL, arg);
  if (!cons) return std::unexpected(cons.error().error);
  for (int r = 0; r < cons->size(); ++r) {
    auto it = found.find(std::string(cons->text(r, 0)));
    if (it == found.end()) continue;
    auto& t = it->second;
    auto cols = parseTextArray(cons->text(r, 3));
    // The query returns only types 'p' and 'f', so everything else here is a foreign key. A table
    // has at most one primary key, so plain assignment is enough.
    if (cons->text(r, 2) == "p") {
      t.primaryKey = std::move(cols);
      t.primaryKeyName = cons->text(r, 1);
    } else {
      t.foreignKeys.push_back(ForeignKey{std::string(cons->text(r, 1)), std::move(cols),
                                         cons->optText(r, 4).value_or(""), parseTextArray(cons->text(r, 5)),
                                         actionName(cons->text(r, 6)), actionName(cons->text(r, 7))});
    }
  }

  auto idx = conn.exec(ctx, kIndexesSQL, arg);
  if (!idx) return std::unexpected(idx.error().error);
  for (int r = 0; r < idx->size(); ++r) {
    auto it = found.find(std::string(idx->text(r, 0)));
    if (it == found.end()) continue;
    // An expression has column number 0 and finds no pg_attribute row, so an index on (a,
    // lower(b)) is read as the single column a. Only the complex flag keeps it from matching a
    // plain index on a. The flag also covers invalid indexes, which are thus re-created when
    // described.
    it->second.indexes.push_back(Index{.name = std::string(idx->text(r, 1)),
                                       .columns = parseTextArray(idx->text(r, 5)),
                                       .unique = idx->boolean(r, 2),
                                       .complex = idx->boolean(r, 3),
                                       .constraint = idx->boolean(r, 4)});
  }

  std::vector<Table> out;
  for (const auto& n : names) {
    if (auto it = found.find(n); it != found.end()) out.push_back(std::move(it->second));
  }
  return out;
}

// The connection must not be in a transaction already: PostgreSQL merely warns about a nested
// BEGIN, and the COMMIT at the end would then commit the caller's work as well.
Result<std::vector<std::string>> migrateSchema(const Context& ctx, pg::Conn& conn, const MigrateOptions& opts,
                                               const StatementLog* log) {
  // Stands in for a missing log, so the lambdas below need no null check.
  static const StatementLog quiet(false);
  if (!log) log = &quiet;
  const std::string scope = "Migrate";
  // Logs before executing, so a statement that fails is in the log too. Only the Error part of a
  // database error is passed on.
  auto run = [&](const std::string& sql) -> Status {
    if (sql == "BEGIN" || sql == "COMMIT") {
      log->event(scope, sql == "BEGIN" ? "begin" : "commit");
    } else {
      log->query(scope, sql, {});
    }
    auto r = conn.exec(ctx, sql);
    if (!r) return std::unexpected(r.error().error);
    return ok();
  };
  // After a failed BEGIN the connection can still be idle, and there is nothing to roll back. The
  // result of ROLLBACK is ignored because the first cause is what the caller needs.
  auto failWith = [&](const Error& cause) -> std::unexpected<Error> {
    // The roll back runs even when the caller's context has ended.
    if (!conn.idle()) {
      // exec refuses a context that has already ended, so ROLLBACK gets a fresh one, limited to
      // five seconds.
      auto [rb, release] = Context::background().withTimeout(std::chrono::seconds(5));
      log->event(scope, "rollback");
      (void)conn.exec(rb, "ROLLBACK");
      release();
    }
    return std::unexpected(cause.wrap("store: migrate"));
  };

  if (auto st = run("BEGIN"); !st) return failWith(st.error());
  // Must come before the catalogue is read; otherwise two instances could plan from the same old
  // state and the second would repeat the first one's changes. The lock ends with the transaction,
  // so there is no unlock. Only `ctx` bounds the wait.
  if (auto st = run(std::string("SELECT pg_advisory_xact_lock(") + kMigrationLockKey + ")"); !st) {
    return failWith(st.error());
  }

  std::vector<std::string> names;
  for (const auto& t : schema::Tables()) names.push_back(t.name);
  auto live = readLiveTables(ctx, conn, names);
  if (!live) return failWith(live.error());

  std::vector<std::string> stmts;
  for (auto& s : planMigrationSteps(schema::Tables(), *live, opts)) {
    // A change to a table that exists may drop or convert data: say so before it happens.
    if (s.existingTable) {
      log::warn()
          .str("table", s.table)
          .str("column", s.what)
          .str("statement", s.sql)
          .msg("schema migration: changing an existing table");
    } else {
      log::info()
          .str("table", s.table)
          .str("column", s.what)
          .str("statement", s.sql)
          .msg("schema migration: creating a table");
    }
    // PostgreSQL DDL is transactional, so a failure here also undoes the statements that already
    // ran.
    if (auto st = run(s.sql); !st) return failWith(st.error().wrap(s.sql));
    // Moved only now, because the log, run and the error text above still read the statement.
    stmts.push_back(std::move(s.sql));
  }
  // Runs for an empty plan as well, which releases the lock.
  if (auto st = run("COMMIT"); !st) return failWith(st.error());
  return stmts;
}

}  // namespace vask::store
