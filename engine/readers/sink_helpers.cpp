// Pieces of table writes shared by the sink write statements and the native database sinks:
// the dead-letter split, table names under an attached alias, MERGE, the upsert readers and
// the Iceberg REST-catalog target.

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/reach/stage_reach.h"
#include "engine/base/sql/failure_detail.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/column_writes.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/sink_sql.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

using readers_detail::is_remote_url;
using readers_detail::join;

namespace {

// Gives every user of the path in this file the same text, with backslashes turned into slashes,
// so `C:\out\bad.csv` becomes `C:/out/bad.csv`. Blanks are not trimmed here and a missing property
// gives an empty text, which is why the callers test `trim_view(...)` before they rely on the
// path.
std::string dead_letter_path(const Json& props) {
  std::string path = json_get_string(props, "deadLetterPath").value_or("");
  for (char& ch : path)
    if (ch == '\\') ch = '/';
  return path;
}

}  // namespace

// Registers the file as a write target of the node. A blank path declares nothing.
void declare_dead_letter_file(const Json& props) {
  const std::string path = dead_letter_path(props);
  if (!trim_view(path).empty()) declare_path(path, ReachAccess::Write, ReachShape::File, "deadLetterPath");
}

// Returns a SQL condition that is true for a row to reject, or none when the column's declared
// type sets no test. NULLs are left to the separate nullable test in `dead_letter_split_sql`.
std::optional<std::string> declared_column_reject_condition(const Column& column) {
  // A value of a numeric column conforms when the declared type holds it unchanged, whatever the
  // rows' own type: not 1.5 as an int32, nor a digit past a declared decimal's scale (the rule of
  // the write check, column_writes.h). A text that is not a number does not conform.
  if (const std::string type = column_duckdb_type(column); duckdb_numeric_type(type)) {
    const std::string q = quote_ident(column.name);
    const std::string text = fmt::format("CAST({} AS VARCHAR)", q);
    // The value goes to text, to the declared type and back to text. For an integer column, 'abc'
    // gives NULL here and is rejected, while 1.5 comes back as a whole number whose text differs
    // from '1.5' and is rejected by the second test. An empty text is let through by the `<> ''`
    // part.
    const std::string kept = fmt::format("TRY_CAST({} AS {})", text, type);
    return fmt::format("({0} IS NOT NULL AND {1} <> '' AND ({2} IS NULL OR {3}))", q, text, kept,
                       number_text_changed_sql(text, fmt::format("CAST({} AS VARCHAR)", kept)));
  }
  if (auto cast = typed_column_cast(column)) return cast->condition;
  return std::nullopt;
}

// Builds the statements that send rejected rows to the dead-letter file and names the view holding
// the rest. The caller must run `prefix` first and then read from `relation` in the result. When
// there is nothing to split, the result carries the input relation unchanged and an empty prefix.
Result<DeadLetterSplit> dead_letter_split_sql(const Json& props, const std::vector<Column>& schema,
                                              std::string_view relation, bool persistent, std::string_view views) {
  DeadLetterSplit none{std::string(relation), {}};
  const std::string dl_path = dead_letter_path(props);
  // Comes before the early returns, so a configured path is declared even when no split is made.
  declare_dead_letter_file(props);
  const Json* validate = find_prop(props, "validateBeforeInsert");
  if (!validate || !validate->is_boolean() || !validate->get<bool>() || schema.empty()) return none;
  std::vector<std::string> conditions;
  for (const Column& c : schema) {
    if (auto condition = declared_column_reject_condition(c)) conditions.push_back(std::move(*condition));
    if (!c.nullable) conditions.push_back(fmt::format("({} IS NULL)", quote_ident(c.name)));
  }
  // With no condition to apply, a blank path is no error, so this test comes before the path is
  // checked.
  if (conditions.empty()) return none;

  if (trim_view(dl_path).empty())
    return config_error("validate-before-insert needs a dead-letter path to write rejected rows to");

  std::string format = ascii_lower(json_get_string(props, "deadLetterFormat").value_or("parquet"));
  // A local dead-letter file is written by the run into a partial file of its own
  // (sink_local_target), which DuckDB must write as given rather than through "tmp_<name>".
  const std::string local = is_remote_url(dl_path) ? "" : ", USE_TMP_FILE false";
  // Any format other than csv and json is written as Parquet.
  std::string clause = format == "csv"    ? fmt::format("(FORMAT CSV, HEADER{})", local)
                       : format == "json" ? fmt::format("(FORMAT JSON{})", local)
                                          : fmt::format("(FORMAT PARQUET, COMPRESSION 'ZSTD'{})", local);
  // `views` changes only the names of the views made here; the rows still come from `relation`.
  // With relation `orders` and no `views`, the names are `orders__dlq_stg` and `orders__dlq_ok`.
  const std::string_view named = views.empty() ? relation : views;
  std::string staging = std::string(named) + "__dlq_stg";
  std::string clean = std::string(named) + "__dlq_ok";
  DeadLetterSplit out;
  out.relation = clean;
  out.file = dl_path;
  const std::string_view view = persistent ? "VIEW" : "TEMP VIEW";
  // The order matters: the staging view flags each row, the COPY writes the flagged rows, and the
  // last view keeps the others. Both later statements read the staging view, so the conditions are
  // written once and the two halves agree. A flag that came out NULL would match neither WHERE and
  // the row would be in neither half, so each condition needs to yield true or false.
  out.prefix = fmt::format(
      "CREATE OR REPLACE {6} {0} AS SELECT *, ({1}) AS __dlq_bad FROM {2}; COPY (SELECT * "
      "EXCLUDE (__dlq_bad), CURRENT_TIMESTAMP AS __rejected_at FROM {0} WHERE __dlq_bad) TO {3} "
      "{4}; CREATE OR REPLACE {6} {5} AS SELECT * EXCLUDE (__dlq_bad) FROM {0} WHERE NOT "
      "__dlq_bad; ",
      quote_ident(staging), join(conditions, " OR "), quote_ident(relation),
      file_literal(dl_path, ReachAccess::Write, "deadLetterPath"), clause, quote_ident(clean), view);
  return out;
}

namespace {

// The columns declared not nullable, quoted, with their places in the schema; none when the
// node declares none or sends such rows to the dead-letter file (validateBeforeInsert).
std::vector<std::pair<std::size_t, const Column*>> guarded_columns(const Json& props, const std::vector<Column>& schema) {
  // Both parts are needed to skip the guard: validation switched on and a path that is not blank.
  // With only one of them, the NULL checks stay in place.
  if (const Json* validate = find_prop(props, "validateBeforeInsert");
      validate && validate->is_boolean() && validate->get<bool>() && !trim_view(dead_letter_path(props)).empty())
    return {};
  std::vector<std::pair<std::size_t, const Column*>> out;
  // The schema position is kept because it names the aggregates in the check: a column at position
  // 2 gets `n2` and `r2`, whatever characters its own name holds.
  for (std::size_t i = 0; i < schema.size(); ++i)
    if (!schema[i].nullable) out.emplace_back(i, &schema[i]);
  return out;
}

// The statement that fails on the first column (in the declared order) holding a NULL, from
// each column's NULLs; with `rows`, naming the first row that holds one (rows numbered in the
// order the relation gives them, which costs a window over every row).
std::string not_null_check_statement(const std::vector<std::pair<std::size_t, const Column*>>& columns,
                                     std::string_view relation, std::string_view table, bool rows) {
  std::vector<std::string> quoted, counts, checks;
  for (const auto& [i, c] : columns) {
    const std::string q = quote_ident(c->name);
    quoted.push_back(q);
    counts.push_back(rows ? fmt::format("count(*) FILTER (WHERE {0} IS NULL) AS n{1}, min(__guard_row) FILTER (WHERE {0} "
                                        "IS NULL) AS r{1}",
                                        q, i)
                          : fmt::format("count(*) FILTER (WHERE {0} IS NULL) AS n{1}", q, i));
    // The first WHEN that holds decides which column is reported. The CASE has no ELSE, so a
    // relation without such NULLs, or without rows, stores one row holding NULL and raises
    // nothing.
    checks.push_back(fmt::format("WHEN n{0} > 0 THEN error('column ' || {1} || ' is declared not nullable, but ' || n{0} "
                                 "|| ' row(s) hold NULL{2}')",
                                 i, sql_string_literal(c->name), rows ? fmt::format(" (the first is row ' || r{} || ')", i) : ""));
  }
  // The inner SELECT carries only the guarded columns plus the row number, so the window does not
  // drag the whole row along.
  const std::string from = rows ? fmt::format("(SELECT {}, row_number() OVER () AS __guard_row FROM {})",
                                              join(quoted, ", "), quote_ident(relation))
                                : quote_ident(relation);
  return fmt::format("CREATE OR REPLACE TEMP TABLE {} AS SELECT CASE {} END AS failed FROM (SELECT {} FROM {})",
                     quote_ident(table), join(checks, " "), join(counts, ", "), from);
}

}  // namespace

// The first statement only counts, which avoids the window. The other two, wrapped by
// `on_failure_statement`, repeat the check with row numbers; insertion order is set before them
// because the numbers mean little if the scan may reorder rows.
std::string declared_not_null_guard_sql(const Json& props, const std::vector<Column>& schema, std::string_view relation) {
  const auto columns = guarded_columns(props, schema);
  if (columns.empty()) return {};
  const std::string table = std::string(relation) + "__not_null_guard";
  return fmt::format("{};\n{};\n{};\n", not_null_check_statement(columns, relation, table, false),
                     on_failure_statement("SET preserve_insertion_order = true"),
                     on_failure_statement(not_null_check_statement(columns, relation, table, true)));
}

// A single statement that names the row at once, at the cost of the window on every run, with no
// follow-up statements.
std::string declared_not_null_statement_sql(const Json& props, const std::vector<Column>& schema,
                                            std::string_view relation) {
  const auto columns = guarded_columns(props, schema);
  if (columns.empty()) return {};
  return not_null_check_statement(columns, relation, std::string(relation) + "__not_null_guard", true) + ";\n";
}

// For file copies the check is built into the rows being written: the sink reads `relation` of the
// result, a view that raises an error at the first NULL it evaluates, so no separate counting pass
// is needed. `setup` must run before the write, and `detail` holds the statements that find the
// column and row.
std::optional<NotNullWrite> declared_not_null_write(std::string_view component_id, const Json& props,
                                                    const std::vector<Column>& schema, std::string_view relation) {
  const auto columns = guarded_columns(props, schema);
  if (columns.empty() || !is_file_copy_sink(component_id)) return std::nullopt;
  std::vector<std::string> replaced;
  for (const auto& [i, c] : columns) {
    const std::string q = quote_ident(c->name);
    replaced.push_back(fmt::format("CASE WHEN {0} IS NULL THEN error({1}) ELSE {0} END AS {0}", q,
                                   sql_string_literal(fmt::format("column {} is declared not nullable, but a row holds NULL",
                                                                  c->name))));
  }
  NotNullWrite out;
  out.relation = std::string(relation) + "__not_null_guard";
  // REPLACE swaps the expressions in place, so column names and order stay as in the input.
  out.setup = fmt::format("CREATE OR REPLACE TEMP VIEW {} AS SELECT * REPLACE ({}) FROM {};\n", quote_ident(out.relation),
                          join(replaced, ", "), quote_ident(relation));
  // The rows are numbered in the order the relation gives them.
  out.detail = on_failure_statement("SET preserve_insertion_order = true") + ";\n" +
               on_failure_statement(
                   not_null_check_statement(columns, relation, std::string(relation) + "__not_null_detail", true));
  return out;
}

// An explicit schema wins over the default of the component's family. For a component ending in
// `.postgres`, alias `sorbel_dst` and table `orders` give `sorbel_dst`, `public`, `orders`; a
// component without a default gets just alias and table. The alias is inserted unquoted, so it
// must already be a valid identifier.
std::string qualified_table_name(std::string_view alias, std::string_view component_id,
                                 const std::optional<std::string>& schema, std::string_view table) {
  std::optional<std::string_view> fallback;
  for (std::string_view end : {".postgres", ".cockroach", ".pgvector", ".redshift"})
    if (component_id.ends_with(end)) fallback = "public";
  for (std::string_view end : {".motherduck", ".ducklake"})
    if (component_id.ends_with(end)) fallback = "main";
  for (std::string_view end : {".sqlserver", ".synapse"})
    if (component_id.ends_with(end)) fallback = "dbo";
  if (schema) return fmt::format("{}.{}.{}", alias, quote_ident(*schema), quote_ident(table));
  if (fallback) return fmt::format("{}.{}.{}", alias, quote_ident(*fallback), quote_ident(table));
  return fmt::format("{}.{}", alias, quote_ident(table));
}

// `target` and `source` go into the statement as given, so the caller must pass them already
// quoted.
Result<std::string> build_merge_sql(std::string_view component_id, std::string_view target,
                                    std::string_view source, const Json& props,
                                    const std::vector<std::string>& column_names) {
  std::vector<std::string> keys = prop_string_list(props, "conflictColumns");
  if (keys.empty())
    return config_error(fmt::format("{}: merge needs at least one conflict (key) column", component_id));
  if (column_names.empty())
    return config_error(fmt::format(
        "{}: merge needs to know the input columns - connect the source so its schema is "
        "available, or use the 'upsert' mode",
        component_id));
  std::optional<std::string> delete_column = prop_non_empty_text(props, "deleteColumn");
  std::string delete_value = json_get_string(props, "deleteValue").value_or("delete");

  std::vector<std::string> columns;
  // The delete marker only steers the merge and is not written to the target. Without a delete
  // column the optional is empty, compares unequal to every name, and all columns stay.
  for (const auto& c : column_names)
    if (c != delete_column) columns.push_back(c);
  // Checked against the filtered list, so the delete column cannot serve as a key either.
  for (const auto& k : keys)
    if (std::find(columns.begin(), columns.end(), k) == columns.end())
      return config_error(fmt::format("{}: merge key column '{}' is not among the input columns",
                                      component_id, k));

  std::vector<std::string> on, assignments, quoted, values;
  // Plain equality means that a source row with a NULL key matches nothing and takes the NOT
  // MATCHED branch.
  for (const auto& k : keys) on.push_back(fmt::format("tgt.{0} = src.{0}", quote_ident(k)));
  for (const auto& c : columns) {
    std::string q = quote_ident(c);
    if (std::find(keys.begin(), keys.end(), c) == keys.end())
      assignments.push_back(fmt::format("{0} = src.{0}", q));
    values.push_back("src." + q);
    quoted.push_back(std::move(q));
  }
  // When every column is a key there is nothing to set, and an empty SET list would not parse, so
  // the clause is dropped.
  std::string update = assignments.empty()
                           ? std::string()
                           : fmt::format("WHEN MATCHED THEN UPDATE SET {} ", join(assignments, ", "));
  std::string delete_clause, insert_filter;
  // With key `id`, columns `id, name, op` and delete column `op`, a matched row marked 'delete' is
  // deleted, other matched rows set `name`, and an unmatched row is inserted as `id, name` unless
  // it is marked. The DISTINCT forms treat a NULL marker as not deleted; a plain `<>` would yield
  // NULL and leave such a row out of the insert.
  if (delete_column) {
    std::string q = quote_ident(*delete_column), v = escape_sql_literal(delete_value);
    delete_clause = fmt::format("WHEN MATCHED AND src.{} IS NOT DISTINCT FROM '{}' THEN DELETE ", q, v);
    insert_filter = fmt::format(" AND src.{} IS DISTINCT FROM '{}'", q, v);
  }
  // The delete clause stands before the update because the first WHEN that applies to a matched
  // row is the one taken.
  return fmt::format(
      "MERGE INTO {} AS tgt USING {} AS src ON ({}) {}{}WHEN NOT MATCHED{} THEN INSERT ({}) VALUES ({})",
      target, source, join(on, " AND "), delete_clause, update, insert_filter, join(quoted, ", "),
      join(values, ", "));
}

// An empty list means the node is not in upsert mode; in upsert mode the list has at least one
// column or the call fails.
Result<std::vector<std::string>> upsert_conflict_columns(const Json& props,
                                                         std::string_view component_id) {
  if (json_get_string(props, "mode") != "upsert") return std::vector<std::string>{};
  std::vector<std::string> cols = prop_string_list(props, "conflictColumns");
  if (cols.empty())
    return config_error(fmt::format(
        "{}: mode \"upsert\" needs conflictColumns - the column(s) identifying an existing row, "
        "e.g. conflictColumns: [\"id\"]. Without them the write would insert every row again on "
        "each run.",
        component_id));
  return cols;
}

// Outside upsert mode a configured `deleteColumn` is ignored.
std::optional<std::string> upsert_delete_column(const Json& props) {
  if (json_get_string(props, "mode") != "upsert") return std::nullopt;
  return prop_non_empty_text(props, "deleteColumn");
}

std::string upsert_delete_value(const Json& props) {
  return prop_non_empty_text(props, "deleteValue").value_or("delete");
}

bool is_iceberg_rest_catalog(const Json& props) {
  return select_reads_as("snk.iceberg", "catalog", json_get_string(props, "catalog").value_or(""), "rest");
}

// Reports the first missing property, in the order catalogUri, warehouse, namespace, table. The
// first two are only checked for presence; the result holds just the namespace and table.
std::expected<IcebergRestTarget, std::string> iceberg_rest_target(const Json& props) {
  for (std::string_view key : {"catalogUri", "warehouse"})
    if (!prop_trimmed_text(props, key))
      return std::unexpected(fmt::format("Iceberg REST catalog: {} required", key));
  auto ns = prop_trimmed_text(props, "namespace");
  if (!ns) return std::unexpected(std::string("Iceberg REST catalog: namespace required"));
  auto table = prop_trimmed_text(props, "table");
  if (!table) return std::unexpected(std::string("Iceberg REST catalog: table required"));
  return IcebergRestTarget{*ns, *table};
}

}  // namespace sorbel
