#include "engine/base/sql/json_lines.h"

#include <fmt/format.h>

#include "engine/base/sql/failure_detail.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

// The DESCRIBE-level SQL text that yields, for a column of `column_type` quoted as `q`, the
// select-level SQL text of its value as JSON text. A JSON column is written as its own text (its
// line breaks, which JSON allows only between tokens, become spaces so that a line stays one
// row): DuckDB's JSON writer would parse it and write its numbers as doubles. Any other value is
// DuckDB's to_json text, which keeps every digit of DECIMAL, HUGEINT, UHUGEINT and UBIGINT.
constexpr std::string_view kJsonValueText =
    R"sql(CASE WHEN column_type = 'JSON' THEN 'replace(replace(CAST(' || q || ' AS VARCHAR), chr(10), '' ''), chr(13), '' '')' ELSE 'CAST(to_json(' || q || ') AS VARCHAR)' END)sql";

// The DESCRIBE-level SQL text of the select-level condition that a value of the column holds a
// NaN or an infinity: isfinite for a DOUBLE or FLOAT, and for a type holding one (a list, struct,
// map) a bare NaN or Infinity token in its to_json text once every string is taken out. NULL for
// a column that cannot hold one.
constexpr std::string_view kJsonNonFinite =
    R"sql(CASE WHEN column_type IN ('DOUBLE', 'FLOAT') THEN 'NOT isfinite(' || q || ')' WHEN regexp_matches(column_type, '\b(DOUBLE|FLOAT)\b') THEN 'regexp_matches(regexp_replace(CAST(to_json(' || q || ') AS VARCHAR), ''"(\\.|[^"\\])*"'', '''', ''g''), ''NaN|Infinity'')' END)sql";

// The columns of `relation` from DESCRIBE, in order, each name quoted as an identifier (q) and
// as a JSON member name in a SQL literal (k).
std::string json_described_columns_sql(std::string_view relation) {
  return fmt::format(
      R"sql((SELECT row_number() OVER () AS sorbel_position, column_type, '"' || replace(column_name, '"', '""') || '"' AS q, '''' || replace(CAST(to_json(column_name) AS VARCHAR), '''', '''''') || '''' AS k FROM (DESCRIBE {})))sql",
      quote_ident(relation));
}


// The columns of `relation` from DESCRIBE, each name quoted as an identifier (q) and as a JSON
// member name in a SQL literal (k), with the select-level condition of a non-finite value
// (sorbel_test), in no particular order: the statements built from them keep every column
// where it stands.
std::string json_unordered_columns_sql(std::string_view relation) {
  return fmt::format(
      R"sql((SELECT column_type, q, k, {1} AS sorbel_test FROM (SELECT column_type, '"' || replace(column_name, '"', '""') || '"' AS q, '''' || replace(CAST(to_json(column_name) AS VARCHAR), '''', '''''') || '''' AS k FROM (DESCRIBE {0}))))sql",
      quote_ident(relation), kJsonNonFinite);
}

// The DESCRIBE-level condition that a column needs the line form: JSON text, which DuckDB's JSON
// writer parses again, or a floating-point number at any depth, which it writes as NaN or
// Infinity. A row of other columns is DuckDB's to_json of the row, which is what its JSON writer
// writes.
constexpr std::string_view kNeedsLineForm = R"sql(regexp_matches(column_type, '\b(DOUBLE|FLOAT|JSON)\b'))sql";

constexpr std::string_view kNonFiniteAdvice =
    ", and JSON has no number for it: the file would not parse. Replace it upstream - for example `CASE WHEN "
    "isfinite(x) THEN x END` in a Select or Custom SQL node - or cast the column to VARCHAR.";

}  // namespace

std::string json_lines_sql(std::string_view relation) {
  // A value is checked where its text is made, in the one read of the write: the first
  // non-finite value fails the write naming its column. Its row is counted only then, by the
  // failure's detail (json_lines_failure_detail_sql).
  const std::string inline_message =
      sql_string_literal(fmt::format(" holds a non-finite number (NaN or Infinity){}", kNonFiniteAdvice));
  return fmt::format(
      "SET VARIABLE sorbel_json_line = (SELECT CASE WHEN bool_or({3}) THEN '* REPLACE (' || string_agg(k || ' || "
      "'':'' || coalesce(' || CASE WHEN sorbel_test IS NULL THEN {0} ELSE 'CASE WHEN ' || sorbel_test || ' THEN "
      "error(''Column '' || ' || k || ' || ' || {1} || ') ELSE ' || {0} || ' END' END || ', ''null'') AS ' || q, ', ') "
      "|| ')' ELSE '*' END FROM {2});\n"
      "SET VARIABLE sorbel_json_row = CASE WHEN getvariable('sorbel_json_line') = '*' THEN "
      "'CAST(to_json(struct_pack(*COLUMNS(*))) AS VARCHAR)' ELSE '''{{'' || concat_ws('','', *COLUMNS(*)) || ''}}''' "
      "END;\n",
      kJsonValueText, sql_string_literal(inline_message), json_unordered_columns_sql(relation), kNeedsLineForm);
}

std::string json_lines_failure_detail_sql(std::string_view relation) {
  const std::string columns = json_described_columns_sql(relation);
  const std::string message =
      fmt::format(" holds a non-finite number (NaN or Infinity) in row ' || sorbel_row || '{}", kNonFiniteAdvice);
  const std::string check_head =
      fmt::format("SELECT error('Column ' || sorbel_column || '{}') FROM (SELECT row_number() OVER () AS sorbel_row, ",
                  message);
  const std::string check_tail =
      fmt::format(" AS sorbel_column FROM {}) WHERE sorbel_column IS NOT NULL LIMIT 1", quote_ident(relation));
  // The rows are counted in the order the relation gives them.
  return on_failure_statement("SET preserve_insertion_order = true") + ";\n" +
         on_failure_statement(fmt::format(
             "SET VARIABLE sorbel_json_check = (SELECT coalesce('{2}CASE ' || string_agg('WHEN ' || sorbel_test || ' "
             "THEN ' || k, ' ' ORDER BY sorbel_position) || ' END{3}', 'SELECT NULL WHERE false') FROM (SELECT *, {1} "
             "AS sorbel_test FROM {0}) WHERE sorbel_test IS NOT NULL)",
             columns, kJsonNonFinite, escape_sql_literal(check_head), escape_sql_literal(check_tail))) +
         ";\n" +
         on_failure_statement("SET VARIABLE sorbel_json_checked = (FROM query(getvariable('sorbel_json_check')))") +
         ";\n";
}

std::string json_lines_copy_sql(std::string_view relation, std::string_view target, bool array,
                                std::string_view options) {
  // Each row's line made from its columns, replaced where they stand by their member texts when
  // one needs it: the members in column order.
  const std::string members = fmt::format(" FROM {}", quote_ident(relation));
  return fmt::format(
      "{}COPY (SELECT * FROM query('SELECT ' || getvariable('sorbel_json_row') || ' FROM (SELECT ' || "
      "getvariable('sorbel_json_line') || '{})')) TO {} (FORMAT CSV, HEADER false, QUOTE '', ESCAPE ''{}{}{});\n{}",
      json_lines_sql(relation), escape_sql_literal(members), target,
      array ? ", PREFIX E'[\\n\\t', SUFFIX E'\\n]\\n', NEW_LINE E',\\n\\t'" : "", options.empty() ? "" : ", ", options,
      json_lines_failure_detail_sql(relation));
}

}  // namespace sorbel
