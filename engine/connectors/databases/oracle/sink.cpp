/*
 * Copies a DuckDB relation into an Oracle table, creating the table if its name is free. The stage
 * entry reads the settings and checks the upsert keys, then the sink describes the relation, logs
 * on, prepares the table and hands one session and one target description to a writer. Conflict
 * columns select the merge; otherwise rows are inserted through array binds when the bind plan
 * allows it, else as literals. Each writer loads the relation's rows into memory and commits as it
 * goes, so an error or cancellation midway leaves the earlier commits in place.
 */
#include "engine/connectors/databases/oracle/sink.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/databases/oracle/logon.h"
#include "engine/connectors/databases/oracle/sink_columns.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/connectors/databases/sql_literals.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

constexpr std::size_t kOraMaxColumns = 999;
// Upper bound on literals in one INSERT ALL: ten columns allow 99 rows in a statement.
constexpr std::size_t kOraLiteralValues = 999;
constexpr std::size_t kOraMergeRows = 200;
// Takes over from the row cap above 250 columns, where 50,000 / 250 is exactly 200 rows; 999
// columns leave 50 rows to a MERGE.
constexpr std::size_t kOraMergeValues = 50'000;

// A missing key and a value that is not a string look the same to the caller. An empty string
// counts as present.
std::optional<std::string> ora_sink_optional(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One value of the array-bound insert: text, or null for SQL NULL.
std::optional<std::string> ora_bound_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
  if (v.is_string()) return v.get<std::string>();
  if (is_exact_json_number(v)) return std::string(exact_json_number_text(v));
  // Arrays, objects and whatever else is left are bound as compact JSON. The replace handler
  // substitutes invalid UTF-8 instead of throwing.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The row's members for `columns`, in order (null when missing). DuckDB prints them in column
// order, so they are taken in one walk; a row in another order is looked up by name.
std::vector<const Json*> ora_row_members(const Json& row, const std::vector<ColumnPair>& columns) {
  // The result points into `row`, which must outlive it, or at this static null, which stays valid
  // after the return.
  static const Json null_value(nullptr);
  std::vector<const Json*> out(columns.size(), &null_value);
  if (!row.is_object()) return out;
  auto it = row.begin();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (it != row.end() && it.key() == columns[i].first) {
      out[i] = &*it;
      ++it;
      continue;
    }
    // The walk does not advance on a mismatch, so one gap costs one lookup: for columns a, b, c
    // and a row with a and c, b stays null and c matches the iterator again.
    if (auto found = row.find(columns[i].first); found != row.end()) out[i] = &*found;
  }
  return out;
}

// Built once by run_oracle_sink and shared by the writers. The column list follows the order of
// `columns`, and values are matched to it by position, so the two must change together.
struct OraSinkTarget {
  std::string reference;  // the quoted table, with its quoted schema
  std::vector<ColumnPair> columns;
  std::string column_list;
};

// The empty string carries no meaning; the Result form lets callers pass a failure on with TRY.
Result<std::string> ora_commit(OracleSession& session) {
  if (auto done = session.commit(); !done) return query_error("oracle commit: " + done.error());
  return std::string();
}

// Sends rows through one prepared INSERT. Values are picked from each row by column name, so the
// plan's select list has to yield the target's names; a column it does not yield is bound as NULL.
Result<std::string> ora_array_bound_insert(const EngineContext& ctx, const std::string& database,
                                       const OracleSinkSettings& s, OracleSession& session, const OraSinkTarget& target,
                                       const OracleBindPlan& plan) {
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, database,
                                    fmt::format("SELECT {} FROM {}", fmt::join(plan.selects, ", "), quote_ident(s.upstream))));
  if (rows.empty()) return fmt::format("oracle: 0 rows to insert into {}", s.table);
  auto prepared = session.prepare_batch(
      fmt::format("INSERT INTO {} ({}) VALUES ({})", target.reference, target.column_list, fmt::join(plan.binds, ", ")),
      target.columns.size(), kOracleBatchRows);
  if (!prepared) return query_error("oracle batch prepare: " + prepared.error());
  // A reference into `prepared`, which has to stay alive until the last send.
  OracleInsertBatch& batch = **prepared;
  std::vector<std::optional<std::string>> values(target.columns.size());
  std::uint64_t handled = 0, uncommitted = 0;
  for (const JsonValue& boxed : rows) {
    // Cancellation is polled before the first row and then once every kOracleBatchRows rows, not
    // for each row.
    if (handled % kOracleBatchRows == 0 && ctx.cancelled()) return cancelled_error();
    const std::vector<const Json*> members = ora_row_members(boxed.get(), target.columns);
    // The vector is reused between rows; each slot is overwritten, nulls included, so nothing
    // carries over from the row before.
    for (std::size_t i = 0; i < members.size(); ++i) values[i] = ora_bound_text(*members[i]);
    if (auto done = batch.append(values); !done) return query_error("oracle insert: " + done.error());
    ++handled;
    if (++uncommitted >= kOracleCommitRows) {
      // Sending comes before the commit so that the commit covers every row counted in
      // `uncommitted`, including those of a part-filled batch.
      if (auto done = batch.send(); !done) return query_error("oracle insert: " + done.error());
      TRY(ora_commit(session));
      uncommitted = 0;
    }
  }
  // Flushes the remainder that never reached the commit threshold. It runs even if the loop
  // committed on its last row.
  if (auto done = batch.send(); !done) return query_error("oracle insert: " + done.error());
  TRY(ora_commit(session));
  return fmt::format("oracle: inserted {} rows into {}", rows.size(), target.reference);
}

// Renders values into the SQL text for relations the bind plan cannot handle. Each statement is an
// INSERT ALL with one INTO clause per row.
Result<std::string> ora_literal_insert(const EngineContext& ctx, const std::string& database, const OracleSinkSettings& s,
                                   OracleSession& session, const OraSinkTarget& target) {
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, database,
                                    fmt::format("SELECT {} FROM {}", oracle_literal_select_list(target.columns),
                                                quote_ident(s.upstream))));
  if (rows.empty()) return fmt::format("oracle: 0 rows to insert into {}", s.table);
  // The smaller of the literal limit and the batch size: with 10 columns, 999 / 10 gives 99 rows,
  // or 50 if batch_size is 50. The division needs at least one column, which run_oracle_sink
  // ensures, and the floor of 1 keeps the loop moving if batch_size is 0.
  const std::size_t per_statement = std::max<std::size_t>(
      1, std::min<std::uint64_t>(kOraLiteralValues / target.columns.size(), s.batch_size));
  std::uint64_t uncommitted = 0;
  for (std::size_t from = 0; from < rows.size(); from += per_statement) {
    if (ctx.cancelled()) return cancelled_error();
    const std::size_t to = std::min(rows.size(), from + per_statement);
    std::string sql = "INSERT ALL";
    for (std::size_t r = from; r < to; ++r) {
      const std::vector<const Json*> members = ora_row_members(rows[r].get(), target.columns);
      std::vector<std::string> literals;
      for (std::size_t i = 0; i < members.size(); ++i)
        literals.push_back(render_sql_literal(*members[i], target.columns[i].second, LiteralDialect::Oracle));
      sql += fmt::format(" INTO {} ({}) VALUES ({})", target.reference, target.column_list, fmt::join(literals, ", "));
    }
    // INSERT ALL runs its INTO clauses once per row of this query, so the single row of dual
    // inserts each row once.
    sql += " SELECT 1 FROM dual";
    if (auto done = session.execute(sql); !done) return query_error("oracle insert: " + done.error());
    uncommitted += to - from;
    // Tested between statements, so a commit can cover somewhat more than kOracleCommitRows rows.
    if (uncommitted >= kOracleCommitRows) {
      TRY(ora_commit(session));
      uncommitted = 0;
    }
  }
  // Nothing is pending when the last statement already triggered a commit.
  if (uncommitted > 0) TRY(ora_commit(session));
  return fmt::format("oracle: inserted {} rows into {}", rows.size(), target.reference);
}

// Merges rows by the conflict columns, using literal SELECTs as the source. An optional marker
// column says which rows are to be deleted.
Result<std::string> ora_upsert(const EngineContext& ctx, const std::string& database, const OracleSinkSettings& s,
                           OracleSession& session, const OraSinkTarget& target) {
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, database,
                                    fmt::format("SELECT {} FROM {}", oracle_literal_select_list(target.columns),
                                                quote_ident(s.upstream))));
  if (rows.empty()) return fmt::format("oracle: 0 rows to merge into {}", target.reference);

  const std::set<std::string> keys(s.conflict_columns.begin(), s.conflict_columns.end());
  std::vector<std::string> insert_columns, update_columns;
  for (const auto& [name, type] : target.columns) {
    // The marker stays in the source rows, where the clauses below test it, but is neither
    // inserted nor updated.
    if (s.delete_column && name == *s.delete_column) continue;
    insert_columns.push_back(name);
    // Oracle refuses to update a column used in the ON clause, so key columns are only inserted.
    if (!keys.contains(name)) update_columns.push_back(name);
  }
  std::vector<std::string> on, set, insert_list, values_list;
  for (const std::string& k : s.conflict_columns) on.push_back(fmt::format("t.{0} = s.{0}", quote_ident(k)));
  for (const std::string& c : update_columns) set.push_back(fmt::format("t.{0} = s.{0}", quote_ident(c)));
  for (const std::string& c : insert_columns) {
    insert_list.push_back(quote_ident(c));
    values_list.push_back("s." + quote_ident(c));
  }
  // When every written column is a key there is nothing to set, so the clause is dropped and the
  // merge only inserts missing rows.
  const std::string matched = set.empty() ? "" : fmt::format(" WHEN MATCHED THEN UPDATE SET {}", fmt::join(set, ", "));
  std::string delete_clause, insert_filter;
  if (s.delete_column) {
    const std::string q = quote_ident(*s.delete_column);
    const std::string v = escape_sql_literal(s.delete_value);
    // Oracle's DELETE WHERE is a part of the update clause and cannot be written without it.
    if (!set.empty()) delete_clause = fmt::format(" DELETE WHERE (s.{} = '{}')", q, v);
    // Keeps a marked row with no match from being inserted. The NULL test is needed because NULL
    // <> 'D' is not true in SQL, and rows without a marker would be dropped.
    insert_filter = fmt::format(" WHERE (s.{0} IS NULL OR s.{0} <> '{1}')", q, v);
  }
  // The merge goes by these two caps alone; batch_size plays no part here.
  const std::size_t per_statement =
      std::min(kOraMergeRows, kOraMergeValues / std::max<std::size_t>(target.columns.size(), 1));

  std::uint64_t uncommitted = 0;
  for (std::size_t from = 0; from < rows.size(); from += per_statement) {
    if (ctx.cancelled()) return cancelled_error();
    const std::size_t to = std::min(rows.size(), from + per_statement);
    std::vector<std::string> selects;
    for (std::size_t r = from; r < to; ++r) {
      const std::vector<const Json*> members = ora_row_members(rows[r].get(), target.columns);
      std::vector<std::string> items;
      // Each item is aliased with its column's quoted name, because the ON, UPDATE and INSERT
      // parts refer to it as s."name".
      for (std::size_t i = 0; i < members.size(); ++i)
        items.push_back(fmt::format("{} AS {}",
                                    render_sql_literal(*members[i], target.columns[i].second, LiteralDialect::Oracle),
                                    quote_ident(target.columns[i].first)));
      selects.push_back(fmt::format("SELECT {} FROM dual", fmt::join(items, ", ")));
    }
    // With key id and column v this reads: MERGE INTO "T" t USING (SELECT 1 AS "id", 'a' AS "v"
    // FROM dual) s ON (t."id" = s."id") WHEN MATCHED THEN UPDATE SET t."v" = s."v" WHEN NOT
    // MATCHED THEN INSERT ("id", "v") VALUES (s."id", s."v"). Further rows join the source with
    // UNION ALL.
    const std::string sql = fmt::format(
        "MERGE INTO {} t USING ({}) s ON ({}){}{} WHEN NOT MATCHED THEN INSERT ({}) VALUES ({}){}", target.reference,
        fmt::join(selects, " UNION ALL "), fmt::join(on, " AND "), matched, delete_clause, fmt::join(insert_list, ", "),
        fmt::join(values_list, ", "), insert_filter);
    if (auto done = session.execute(sql); !done) return query_error("oracle merge: " + done.error());
    uncommitted += to - from;
    if (uncommitted >= kOracleCommitRows) {
      TRY(ora_commit(session));
      uncommitted = 0;
    }
  }
  TRY(ora_commit(session));
  // Counts the source rows sent, including those that deleted a row or were filtered out.
  return fmt::format("oracle: merged {} rows into {}", rows.size(), target.reference);
}

}  // namespace

// Optional settings overwrite the struct's defaults only when present with the right type. Entries
// of conflict_columns that are not strings are passed over.
OracleSinkSettings oracle_sink_settings_from_json(const JsonValue& value) {
  const Json& s = value.get();
  OracleSinkSettings out;
  out.upstream = json_member_text(s, "relation");
  out.connect = json_member_text(s, "connect");
  out.user = json_member_text(s, "user");
  out.password = json_member_text(s, "password");
  out.table = json_member_text(s, "table");
  if (auto m = ora_sink_optional(s, "mode")) out.mode = *m;
  if (auto it = s.find("conflict_columns"); it != s.end() && it->is_array())
    for (const Json& c : *it)
      if (c.is_string()) out.conflict_columns.push_back(c.get<std::string>());
  // An empty delete_value keeps the default marker value.
  if (auto v = ora_sink_optional(s, "delete_value"); v && !v->empty()) out.delete_value = *v;
  out.schema = ora_sink_optional(s, "schema");
  out.delete_column = ora_sink_optional(s, "delete_column");
  // Zero, negative, fractional and quoted numbers leave the default batch size in place.
  if (auto it = s.find("batch_size"); it != s.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0)
    out.batch_size = it->get<std::uint64_t>();
  return out;
}

// The order matters: the columns are checked before any logon, and the table is created before a
// truncate or a write needs it.
Result<std::string> run_oracle_sink(const EngineContext& ctx, const std::string& database, const OracleSinkSettings& s,
                                    const OracleStageEnv& env) {
  OraSinkTarget target;
  target.columns = describe_relation_columns(ctx, database, s.upstream);
  if (target.columns.empty()) return fmt::format("oracle: 0 columns to insert into {}", s.table);
  if (target.columns.size() > kOraMaxColumns)
    return query_error(
        fmt::format("oracle: {} columns exceeds Oracle's 1000-column table limit", target.columns.size()));
  std::vector<std::string> quoted, definitions;
  for (const auto& [name, type] : target.columns) {
    quoted.push_back(quote_ident(name));
    definitions.push_back(fmt::format("{} {}", quote_ident(name), oracle_column_type(type)));
  }
  // Oracle takes quoted names as written, so "orders" and ORDERS are different tables.
  target.reference = s.schema ? quote_ident(*s.schema) + "." + quote_ident(s.table) : quote_ident(s.table);
  target.column_list = fmt::format("{}", fmt::join(quoted, ", "));
  const OracleBindPlan plan = oracle_bind_plan(target.columns);

  auto connected = oracle_connect(env.client, s.user, s.password, s.connect, env.logon_wait);
  if (!connected) return query_error("oracle connect: " + connected.error());
  // The session belongs to `connected`, which lives until the chosen writer has returned.
  OracleSession& session = **connected;
  // Numbers that arrive as text are read with "." as their decimal point.
  (void)session.execute("ALTER SESSION SET NLS_NUMERIC_CHARACTERS = '.,'");

  const std::string create = fmt::format("CREATE TABLE {} ({})", target.reference, fmt::join(definitions, ", "));
  // Error 955 means the name is already in use, so an existing table is kept with the columns it
  // has; other errors are raised again. The CREATE text sits inside a quoted PL/SQL string, hence
  // the escaping of its own quotes.
  if (auto done = session.execute(fmt::format(
          "BEGIN EXECUTE IMMEDIATE '{}'; EXCEPTION WHEN OTHERS THEN IF SQLCODE != -955 THEN RAISE; END IF; END;",
          escape_sql_literal(create)));
      !done)
    return query_error("oracle create table: " + done.error());

  // Conflict columns take precedence over the mode, so an upsert never truncates.
  if (!s.conflict_columns.empty()) return ora_upsert(ctx, database, s, session, target);
  if (s.mode == "truncate") {
    // Whether there is a row at all: a select list of its own, since the bind plan's may be
    // empty when the first column is complex.
    TRY_ASSIGN(std::vector<JsonValue> probe,
               duckdb_query_json_rows(ctx, database, fmt::format("SELECT 1 AS present FROM {} LIMIT 1", quote_ident(s.upstream))));
    // An empty relation leaves the old rows alone instead of emptying the table.
    if (probe.empty()) return fmt::format("oracle: 0 rows upstream, left {} as it was", target.reference);
    // TRUNCATE commits by itself in Oracle, so the old rows do not come back if the insert after
    // it fails.
    if (auto done = session.execute("TRUNCATE TABLE " + target.reference); !done)
      return query_error("oracle truncate: " + done.error());
  }
  if (plan.usable) return ora_array_bound_insert(ctx, database, s, session, target, plan);
  return ora_literal_insert(ctx, database, s, session, target);
}

Result<std::string> run_oracle_sink_stage(const NativeCall& call) {
  // Made on the first call and shared by later ones; C++ runs this initialization once even with
  // concurrent callers.
  static const OracleStageEnv env = oracle_default_env();
  const OracleSinkSettings s = oracle_sink_settings_from_json(call.settings);
  // Runs before the sink logs on, so a failed key check leaves Oracle untouched.
  TRY(check_upsert_keys(call, UpsertKeyCheck{s.upstream, s.conflict_columns,
                                             s.schema ? *s.schema + "." + s.table : s.table}));
  return run_oracle_sink(call.ctx, call.database, s, env);
}

}  // namespace sorbel
