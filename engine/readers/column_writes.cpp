#include "engine/readers/column_writes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

constexpr std::string_view kNumericTypes =
    "^(TINYINT|SMALLINT|INTEGER|BIGINT|HUGEINT|UTINYINT|USMALLINT|UINTEGER|UBIGINT|UHUGEINT|FLOAT|DOUBLE|"
    "DECIMAL\\([0-9]+,[0-9]+\\))$";

// A plain decimal text: a sign, digits and at most one point.
std::string plain_decimal_sql(std::string_view x) {
  return fmt::format("regexp_matches(trim({}), '^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)$')", x);
}

// The decimal text without its "+", the zeros after its point that end it, a bare point, and
// leading zeros: "+007.50" and "7.5" read the same.
std::string normal_decimal_sql(std::string_view x) {
  const std::string signless = fmt::format("regexp_replace(trim({}), '^\\+', '')", x);
  const std::string pointed = fmt::format("regexp_replace({}, '^(-?)\\.', '\\10.')", signless);
  const std::string cut = fmt::format(
      "CASE WHEN contains({0}, '.') THEN regexp_replace(regexp_replace({0}, '0+$', ''), '\\.$', '') ELSE {0} END",
      pointed);
  return fmt::format("regexp_replace({}, '^(-?)0+([0-9])', '\\1\\2')", cut);
}

std::string cut_sql(std::string_view x) {
  return fmt::format("CASE WHEN length({0}) > 80 THEN left({0}, 80) || '...' ELSE {0} END", x);
}

// A JSON path to the member `name` (a SQL expression) of an object.
std::string member_path_sql(std::string_view name) {
  return fmt::format("('$.\"' || replace(replace({}, '\\', '\\\\'), '\"', '\\\"') || '\"')", name);
}

}  // namespace

bool duckdb_numeric_type(std::string_view type) {
  const std::string t = ascii_upper(trim_view(type));
  for (std::string_view n : {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                             "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE"})
    if (t == n) return true;
  return t.starts_with("DECIMAL");
}

std::string number_text_changed_sql(std::string_view original, std::string_view stored) {
  const std::string o = fmt::format("({})", original), s = fmt::format("({})", stored);
  return fmt::format(
      "(CASE WHEN {0} AND {1} THEN {2} <> {3} "
      "WHEN {0} THEN TRY_CAST({4} AS DECIMAL(38,10)) IS DISTINCT FROM TRY_CAST(TRY_CAST({5} AS DOUBLE) AS "
      "DECIMAL(38,10)) "
      "ELSE TRY_CAST({4} AS DOUBLE) IS DISTINCT FROM TRY_CAST({5} AS DOUBLE) END)",
      plain_decimal_sql(o), plain_decimal_sql(s), normal_decimal_sql(o), normal_decimal_sql(s), o, s);
}

std::string column_write_check_sql(const ColumnWriteCheckSql& check) {
  declare_value_guard(ValueGuard::ColumnsChecked);
  const std::string row = quote_ident("__sorbel_write_check_row");
  const std::string stored = quote_ident(check.relation + "__write_stored");
  const std::string back = quote_ident(check.relation + "__write_back");
  const std::string fault = quote_ident(check.relation + "__write_check");
  std::vector<std::string> quoted, excluded;
  for (const std::string& c : check.columns) quoted.push_back(quote_ident(c));
  for (const std::string& c : check.excluded) excluded.push_back(quote_ident(c));
  excluded.push_back(row);
  const std::string source_list =
      quoted.empty() ? fmt::format("* EXCLUDE ({})", fmt::join(excluded, ", ")) : fmt::format("{}", fmt::join(quoted, ", "));
  const std::string target_list = quoted.empty() ? std::string("*") : fmt::format("{}", fmt::join(quoted, ", "));
  const std::string rows = fmt::format("(SELECT *, row_number() OVER () AS {} FROM {}) AS rows_in_order", row,
                                       quote_ident(check.relation));
  const std::string written = fmt::format("SELECT {}, {} FROM {}{}", source_list, row, rows,
                                          check.where.empty() ? std::string() : " WHERE " + check.where);
  // Each row of the rows, of the table's types and back in the rows' types as the texts of its
  // values, so that no number is read as a double on the way (a JSON number would be); per changed
  // row and column: the column's names in the rows and in the table (by position), its JSON path
  // in each, and the rows' and the table's types of it.
  const std::string name = "json_keys(sj)[i]", tname = "json_keys(pj)[i]";
  const std::string path = member_path_sql(name), tpath = member_path_sql(tname);
  const std::string original = fmt::format("json_extract_string(sj, {})", path);
  const std::string kept = fmt::format("json_extract_string(pj, {})", tpath);
  const std::string returned = fmt::format("json_extract_string(bj, {})", path);
  const std::string changed = fmt::format(
      "CASE WHEN stype = 'VARCHAR' THEN regexp_matches(ttype, '{}') AND {} ELSE {} IS DISTINCT FROM {} END",
      kNumericTypes, number_text_changed_sql(original, kept), original, returned);
  const std::string message = fmt::format(
      "{} || ': column ' || name || ' holds ''' || {} || ''' in row ' || first_row || ', which ' || {} || '''s column "
      "of type ' || ttype || ' would store as ''' || {} || ''' (' || CASE WHEN k = 1 THEN '1 value of the column' "
      "ELSE k || ' values of the column' END || ' would change); round or cast it upstream to write it'",
      sql_string_literal(check.family), cut_sql("v"), sql_string_literal(check.shown),
      cut_sql("CASE WHEN w IS NOT DISTINCT FROM v THEN b ELSE w END"));
  return fmt::format(
      "CREATE OR REPLACE TEMP TABLE {0} AS SELECT {1} FROM {2} LIMIT 0; ALTER TABLE {0} ADD COLUMN {3} BIGINT; "
      "INSERT INTO {0} {4}; "
      "CREATE OR REPLACE TEMP TABLE {5} AS SELECT {6}, {3} FROM {7} LIMIT 0; INSERT INTO {5} SELECT * FROM {0}; "
      "CREATE OR REPLACE TEMP TABLE {8} AS WITH w AS ({4}), "
      "__write_rows AS (SELECT CAST(COLUMNS(*) AS VARCHAR) FROM w), "
      "__write_back AS (SELECT CAST(COLUMNS(*) AS VARCHAR) FROM {5}), "
      "__write_kept AS (SELECT CAST(COLUMNS(*) AS VARCHAR) FROM {0}), "
      "d AS (SELECT CAST(__write_rows.{3} AS BIGINT) AS r, to_json(__write_rows) AS sj, to_json(__write_back) AS bj, "
      "to_json(__write_kept) AS pj FROM __write_rows JOIN __write_back ON __write_back.{3} = __write_rows.{3} JOIN "
      "__write_kept ON __write_kept.{3} = __write_rows.{3} WHERE to_json(__write_rows) IS DISTINCT FROM "
      "to_json(__write_back)), "
      "st AS (SELECT to_json(t) AS j FROM (SELECT typeof(COLUMNS(*)) FROM {5} LIMIT 1) AS t), "
      "tt AS (SELECT to_json(t) AS j FROM (SELECT typeof(COLUMNS(*)) FROM {0} LIMIT 1) AS t), "
      "e AS (SELECT r, sj, bj, pj, unnest(range(1, len(json_keys(sj)))) AS i FROM d), "
      "v AS (SELECT r, i, sj, bj, pj, {9} AS name, (SELECT j FROM st) ->> {9} AS stype, (SELECT j FROM tt) ->> {10} "
      "AS ttype FROM e), "
      "f AS (SELECT i, name, ttype, count(*) AS k, min(r) AS first_row, arg_min({11}, r) AS v, arg_min({12}, r) AS w, "
      "arg_min({13}, r) AS b FROM v WHERE {14} GROUP BY i, name, ttype ORDER BY i LIMIT 1) "
      "SELECT error({15}) AS failed FROM f; "
      "DROP TABLE {0}; DROP TABLE {5}; DROP TABLE {8}; ",
      stored, target_list, check.target, row, written, back, source_list, rows, fault, name, tname, original, kept,
      returned, changed, message);
}

}  // namespace sorbel
