/*
 * Merges an upstream relation into a PostgreSQL or MySQL table by key. The settings JSON becomes
 * an UpsertSinkSettings that the SQL builders share; run_upsert_sink sets its staging name once,
 * and the copy, the merge and the drop all derive the table from it. Names used by DuckDB carry
 * the sorbel_dst alias, names used by the server do not. The order is fixed: check the keys, clear
 * tables of dead writers, copy, merge, drop, then publish the dead-letter file. A failed merge can
 * leave its staging table for a later run to clear.
 */
#include "engine/connectors/databases/postgres/upsert_sink.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>

#include <cctype>
#include <set>

#include "engine/base/files/partial_file.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/process/writer_tag.h"
#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"
#include "engine/connectors/databases/layer/sink_rules.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

std::optional<std::string> upsert_optional_text(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Works on bytes but replaces whole characters: a byte of 0x80 or above gives one underscore and
// the continuation bytes after it are skipped, so "café-1" becomes "caf__1". The result is plain
// ASCII, which lets staging_table_name cut it anywhere without splitting a character.
std::string upsert_sanitized(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    out.push_back('_');
    ++i;
    while (i < text.size() && utf8_continuation(static_cast<unsigned char>(text[i]))) ++i;
  }
  return out;
}

std::string upsert_quote(UpsertDialect d, std::string_view name) {
  return d == UpsertDialect::Postgres ? quote_ident(name) : quote_ident_backtick(name);
}

std::string upsert_quoted_list(UpsertDialect d, const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& n : names) quoted.push_back(upsert_quote(d, n));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

}  // namespace

Result<UpsertSinkSettings> upsert_sink_settings(const Json& s) {
  UpsertSinkSettings out;
  out.setup_sql = json_member_text(s, "setup_sql");
  out.target = json_member_text(s, "target");
  out.relation = json_member_text(s, "relation");
  out.node_id = json_member_text(s, "node_id");
  out.table = json_member_text(s, "table_name");
  out.schema = upsert_optional_text(s, "schema_name");
  if (auto it = s.find("conflict_columns"); it != s.end() && it->is_array())
    for (const Json& c : *it)
      if (c.is_string()) out.conflict_columns.push_back(c.get<std::string>());
  out.delete_column = upsert_optional_text(s, "delete_column");
  // A missing or empty setting leaves the struct's default, "delete", in place.
  if (auto v = upsert_optional_text(s, "delete_value"); v && !v->empty()) out.delete_value = *v;
  auto family = s.find("family");
  // Only the integer 1 selects MySQL; a missing family, another number or another type falls back
  // to PostgreSQL.
  out.dialect = family != s.end() && family->is_number_integer() && family->get<int>() == 1 ? UpsertDialect::MySql
                                                                                            : UpsertDialect::Postgres;
  if (out.relation.empty()) return config_error("Upsert: the stage names no upstream relation");
  if (out.conflict_columns.empty()) return config_error("Upsert: the stage names no conflict columns");
  return out;
}

std::string upsert_staging_name(std::string_view relation, std::string_view node_id) {
  std::string name = "sorbel_upsert_staging_" + upsert_sanitized(relation);
  if (!node_id.empty()) name += "_" + upsert_sanitized(node_id);
  return name;
}

// Lower case matters because the name is later written unquoted: PostgreSQL folds unquoted names
// to lower case, so a name with capitals could be created in one spelling and looked up in
// another.
Result<std::string> staging_table_name(std::string_view table) {
  std::string word = upsert_sanitized(table).substr(0, 20);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TRY_ASSIGN(std::string random, random_name_suffix(12));
  for (char& c : random) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{}{}_{}_{}", kStagingTablePrefix, own_writer_tag('_'), word, random);
}

// Reads the name from both ends, since the table word in the middle may hold underscores itself or
// be empty: the writer tag comes from the front, the random part is the last 12 characters. In a
// remainder of "my_orders_a1b2c3d4e5f6", 22 characters long, the separator must be at index 22 -
// 12 - 1 = 9.
std::optional<WriterTag> staging_table_writer(std::string_view name) {
  if (!name.starts_with(kStagingTablePrefix)) return std::nullopt;
  name.remove_prefix(kStagingTablePrefix.size());
  auto tag = read_writer_tag(name, '_');
  if (!tag || tag->length >= name.size() || name[tag->length] != '_') return std::nullopt;
  const std::string_view rest = name.substr(tag->length + 1);
  constexpr std::size_t kRandom = 12;
  // The size test comes first because the unsigned subtraction after it would wrap on a remainder
  // shorter than 13.
  if (rest.size() < kRandom + 1 || rest[rest.size() - kRandom - 1] != '_') return std::nullopt;
  for (char c : rest.substr(rest.size() - kRandom))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  return tag->tag;
}

std::vector<std::string> dead_staging_tables(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (auto writer = staging_table_writer(name); writer && writer_is_gone(*writer)) out.push_back(name);
  return out;
}

std::string staging_tables_listing_sql(UpsertDialect dialect, const std::optional<std::string>& schema) {
  // A prefix compared whole, not a LIKE pattern: its "_" would need an escape each server reads
  // its own way.
  if (dialect == UpsertDialect::Postgres)
    return fmt::format("SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = '{}' AND left(tablename, {}) = '{}'",
                       escape_sql_literal(schema.value_or("public")), kStagingTablePrefix.size(), kStagingTablePrefix);
  // The schema of a MySQL target is its database: the connection's own unless named.
  const std::string where = schema ? fmt::format("'{}'", escape_backslash_sql_literal(*schema)) : "DATABASE()";
  return fmt::format("SELECT table_name FROM information_schema.tables WHERE table_schema = {} AND LEFT(table_name, {}) = '{}'",
                     where, kStagingTablePrefix.size(), kStagingTablePrefix);
}

namespace {

// The DuckDB and the server spelling both go through here, so the copy and the merge address the
// same table. The fallback serves settings whose staging was never set; run_upsert_sink sets it.
std::string upsert_staging_of(const UpsertSinkSettings& s) {
  return s.staging.empty() ? upsert_staging_name(s.relation, s.node_id) : s.staging;
}

// PostgreSQL stages in the target's schema: since version 15 a role may create nothing in public
// unless granted.
std::string upsert_staging_schema(const UpsertSinkSettings& s) { return quote_ident(s.schema.value_or("public")); }

std::string upsert_local_staging(const UpsertSinkSettings& s) {
  const std::string name = upsert_staging_of(s);
  return s.dialect == UpsertDialect::Postgres ? "sorbel_dst." + upsert_staging_schema(s) + "." + name
                                              : "sorbel_dst." + name;
}

}  // namespace

std::string upsert_remote_staging(const UpsertSinkSettings& s) {
  const std::string name = upsert_staging_of(s);
  return s.dialect == UpsertDialect::Postgres ? upsert_staging_schema(s) + "." + name : name;
}

namespace {

// PostgreSQL's target arrives quoted and with DuckDB's alias, which the server does not know, so
// sorbel_dst."sales"."orders" is cut to "sales"."orders". MySQL's is built from schema and table,
// and target is not read.
std::string upsert_remote_target(const UpsertSinkSettings& s) {
  if (s.dialect == UpsertDialect::Postgres) {
    std::string_view t = s.target;
    if (t.starts_with("sorbel_dst.")) t.remove_prefix(std::string_view("sorbel_dst.").size());
    return std::string(t);
  }
  if (s.schema) return quote_ident_backtick(*s.schema) + "." + quote_ident_backtick(s.table);
  return quote_ident_backtick(s.table);
}

}  // namespace

// The first select matches no row, so the create takes only the columns and the insert then moves
// the rows. The leading texts are joined without a separator: each non-empty one has to end its
// own last statement, and the setup must come before the first use of sorbel_dst.
std::string upsert_copy_script(const UpsertSinkSettings& s, std::string_view secrets_sql) {
  return fmt::format(
      "{0}{1}DROP TABLE IF EXISTS {2}; CREATE TABLE {2} AS SELECT * FROM {3} WHERE 1=0; INSERT INTO {2} SELECT * "
      "FROM {3};",
      secrets_sql, s.setup_sql, upsert_local_staging(s), quote_ident(s.relation));
}

// Splits the columns in two steps: data is everything but the delete marker, updates is data
// without the key. For columns id, name, op with key id and marker op, data is id, name and
// updates is name, so the target needs no op column. PostgreSQL gets one text holding all its
// statements, MySQL a separate entry for each.
std::vector<std::string> upsert_server_statements(const UpsertSinkSettings& s,
                                                  const std::vector<std::string>& columns) {
  const UpsertDialect d = s.dialect;
  std::vector<std::string> data;
  for (const std::string& c : columns)
    if (!s.delete_column || c != *s.delete_column) data.push_back(c);
  const std::vector<std::string> updates =
      columns_not_in(data, std::set<std::string>(s.conflict_columns.begin(), s.conflict_columns.end()));
  const std::string K = upsert_quoted_list(d, s.conflict_columns);
  const std::string C = upsert_quoted_list(d, data);
  const std::string T = upsert_remote_target(s);
  const std::string S = upsert_remote_staging(s);
  const std::string D = s.delete_column ? upsert_quote(d, *s.delete_column) : std::string();
  // MySQL reads a backslash inside a literal as an escape: a delete value ending in one would
  // swallow the closing quote, so it is doubled there too.
  const std::string V = d == UpsertDialect::Postgres ? escape_sql_literal(s.delete_value)
                                                     : escape_backslash_sql_literal(s.delete_value);

  if (d == UpsertDialect::Postgres) {
    std::string conflict;
    // With only key columns there is nothing to set, and an empty SET list would be a syntax
    // error, so rows already present stay as they are.
    if (updates.empty()) {
      conflict = fmt::format("ON CONFLICT ({}) DO NOTHING", K);
    } else {
      std::vector<std::string> sets;
      for (const std::string& u : updates) sets.push_back(fmt::format("{0} = EXCLUDED.{0}", quote_ident(u)));
      conflict = fmt::format("ON CONFLICT ({}) DO UPDATE SET {}", K, fmt::join(sets, ", "));
    }
    if (!s.delete_column)
      return {fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {2} {3}; DROP TABLE {2};", T, C, S, conflict)};
    // Rows marked for deletion remove their keys and are then held back from the insert. The IS
    // NULL test is needed because NULL <> 'delete' is NULL, not true: without it a row with no
    // marker would be neither deleted nor upserted.
    return {fmt::format(
        "DELETE FROM {0} WHERE ({1}) IN (SELECT {1} FROM {2} WHERE {3} = '{4}'); INSERT INTO {0} ({5}) SELECT {5} "
        "FROM {2} WHERE ({3} IS NULL OR {3} <> '{4}') {6}; DROP TABLE {2};",
        T, K, S, D, V, C, conflict)};
  }

  std::vector<std::string> sets;
  // VALUES(col) is MySQL's counterpart of EXCLUDED. The clause names no key: a clash on any unique
  // index of the target triggers the update, while conflict_columns decide which columns it leaves
  // out and which rows the delete matches.
  for (const std::string& u : updates) sets.push_back(fmt::format("{0} = VALUES({0})", quote_ident_backtick(u)));
  const std::string update_list = fmt::format("{}", fmt::join(sets, ", "));
  std::vector<std::string> out;
  if (!s.delete_column) {
    if (!updates.empty())
      out.push_back(fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {2} ON DUPLICATE KEY UPDATE {3}", T, C, S,
                                update_list));
    else
      out.push_back(fmt::format("INSERT IGNORE INTO {0} ({1}) SELECT {1} FROM {2}", T, C, S));
  } else {
    out.push_back(fmt::format("DELETE FROM {0} WHERE ({1}) IN (SELECT {1} FROM {2} WHERE {3} = '{4}')", T, K, S, D, V));
    const std::string head = updates.empty() ? fmt::format("INSERT IGNORE INTO {}", T) : fmt::format("INSERT INTO {}", T);
    const std::string tail = updates.empty() ? std::string() : fmt::format(" ON DUPLICATE KEY UPDATE {}", update_list);
    out.push_back(
        fmt::format("{0} ({1}) SELECT {1} FROM {2} WHERE ({3} IS NULL OR {3} <> '{4}'){5}", head, C, S, D, V, tail));
  }
  out.push_back(fmt::format("DROP TABLE {}", S));
  return out;
}

// The statement becomes a literal inside a literal, so its quotes are doubled once more: a
// PostgreSQL delete value o'k is o''k in the server statement and o''''k in this script.
std::string remote_execute_script(std::string_view secrets_sql, std::string_view setup_sql,
                                  std::string_view function, std::string_view statement) {
  return fmt::format("{}{}CALL {}('sorbel_dst', '{}');", secrets_sql, setup_sql, function,
                     escape_sql_literal(statement));
}

Result<std::string> run_upsert_sink(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  TRY_ASSIGN(UpsertSinkSettings s, upsert_sink_settings(call.settings.get()));
  if (s.node_id.empty()) s.node_id = std::string(call.relation);
  // Rows that fail the node's declared types go to its dead-letter file first (and a NULL in a
  // column declared not nullable fails here); the merge reads the view of the others.
  TRY_ASSIGN(LayerDeadLetter dead_letter, run_layer_dead_letter(call, s.node_id));
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database, fmt::format("DESCRIBE {};", quote_ident(s.relation))));
  std::vector<std::string> columns;
  for (const JsonValue& row : rows) {
    const Json& r = row.get();
    if (!r.is_object()) continue;
    auto name = r.find("column_name");
    if (name != r.end() && name->is_string()) columns.push_back(name->get<std::string>());
  }
  if (columns.empty()) return query_error(fmt::format("Upsert: couldn't read columns from '{}'", s.relation));
  const std::string shown =
      s.schema ? *s.schema + "." + s.table : s.dialect == UpsertDialect::Postgres ? "public." + s.table : s.table;
  TRY(check_upsert_keys(call, UpsertKeyCheck{s.relation, s.conflict_columns, shown}));
  // Generated once, before the cleanup and the copy: a second call would give another random part,
  // and the merge would look for a table that was never filled.
  TRY_ASSIGN(s.staging, staging_table_name(s.dialect == UpsertDialect::MySql ? s.table : s.relation));

  const std::string_view function = s.dialect == UpsertDialect::Postgres ? "postgres_execute" : "mysql_execute";
  // The staging tables a killed run left in the target's schema go first (MySQL's are made in the
  // connection's database); what cannot be listed or dropped is left for the next write.
  const std::optional<std::string> staged_in =
      s.dialect == UpsertDialect::Postgres ? s.schema : std::optional<std::string>();
  const std::string listing = fmt::format("{}{}SELECT * FROM {}('sorbel_dst', '{}');", call.secrets_sql, s.setup_sql,
                                          s.dialect == UpsertDialect::Postgres ? "postgres_query" : "mysql_query",
                                          escape_sql_literal(staging_tables_listing_sql(s.dialect, staged_in)));
  if (auto listed = duckdb_query_json_rows(call.ctx, call.database, listing)) {
    std::vector<std::string> names;
    // Takes each string value whatever its key, so the listing does not depend on how a server
    // names or capitalizes the result column.
    for (const JsonValue& row : *listed)
      if (row->is_object())
        for (const auto& [key, value] : row->items())
          if (value.is_string()) names.push_back(value.get<std::string>());
    for (const std::string& name : dead_staging_tables(names)) {
      // Only the staging name differs in this copy, so the old table gets the same schema prefix
      // as this run's own and s.staging stays untouched.
      UpsertSinkSettings dead = s;
      dead.staging = name;
      (void)run_duckdb_cli(call.ctx, call.database,
                           remote_execute_script(call.secrets_sql, s.setup_sql, function,
                                                 fmt::format("DROP TABLE IF EXISTS {}", upsert_remote_staging(dead))),
                           false);
    }
  }

  TRY(run_duckdb_cli(call.ctx, call.database, upsert_copy_script(s, call.secrets_sql), false));
  std::string last;
  // Each statement goes out in its own run, so secrets and setup are repeated to attach the
  // destination again. A failure returns here, before the dead-letter file is published.
  for (const std::string& statement : upsert_server_statements(s, columns)) {
    TRY_ASSIGN(last, run_duckdb_cli(call.ctx, call.database,
                                    remote_execute_script(call.secrets_sql, s.setup_sql, function, statement), false));
  }
  TRY(dead_letter.publish());
  return last;
}

}  // namespace sorbel
