/*
 * Judges one test case against what its run produced and gives the text of the first failure
 * found, or none when the case passes. evaluate_case drives it: a failed run is reported as is;
 * otherwise the declared schema is compared with the node's preview, and the captured rows go
 * through the count, null, uniqueness and SQL checks before the row by row comparison. Rows are
 * compared by position, so both lists are first sorted by the same key when the case names sort
 * columns or is unordered. Expected cells are judged in cells_match alone, so the comparison and
 * the reordering hint follow the same rules.
 */
#include "engine/testing/case_checks.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"
#include "engine/base/json/compare.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/lexer.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/duckdb/describe_rows.h"
#include "engine/sqltools/schema_detect.h"

namespace sorbel {

namespace {

// The column type names a schema expectation may use as they are, in ColumnType's order.
constexpr std::array<std::string_view, 13> kCaseColumnTypeNames = {
    "string", "int32",     "int64", "float32", "float64", "bool",    "date",
    "timestamp", "time",   "decimal", "json",  "binary",  "geometry"};

// Gives the column type a schema expectation names, none when the text is empty or unknown.
// "varchar(20)" is cut at the parenthesis to VARCHAR and gives String.
std::optional<ColumnType> declared_column_type(std::string_view type_text) {
  std::string_view t = trim_view(type_text);
  if (t.empty()) return std::nullopt;
  for (auto name : kCaseColumnTypeNames)
    if (iequals_ascii(t, name)) return column_type_from_name(name);
  std::string word = ascii_upper(t);
  if (auto paren = word.find('('); paren != std::string::npos) word.resize(paren);
  std::string_view w = trim_view(word);
  // These words must be caught before the mapping, because a String coming out of it is taken as
  // unknown.
  if (one_of(w, {"VARCHAR", "TEXT", "STRING", "CHAR", "BPCHAR", "UUID"})) return ColumnType::String;
  // The DuckDB mapping reads every unknown word as a string; here an unknown word is a typo.
  ColumnType mapped = duckdb_type_to_column_type(w);
  if (mapped == ColumnType::String) return std::nullopt;
  return mapped;
}

std::optional<std::string> check_schema(const TestCase& tc, const RunResult& run) {
  const NodePreview* preview = nullptr;
  // There is no break: if several previews carry the node's id, the last one is used.
  for (const auto& p : run.preview)
    if (p.node_id == tc.node) preview = &p;
  if (!preview) return std::string("the node reported no schema to check against");
  for (const auto& [column, type_text] : tc.schema) {
    auto declared = declared_column_type(type_text);
    if (!declared)
      return fmt::format("schema: {} is declared as {}, which is not a type name I know", column, type_text);
    auto at = std::find(preview->columns.begin(), preview->columns.end(), column);
    if (at == preview->columns.end())
      return fmt::format("schema: no column {}. The node has: {}", column,
                         fmt::join(preview->columns, ", "));
    const auto index = static_cast<std::size_t>(at - preview->columns.begin());
    if (index >= preview->sql_types.size())
      return fmt::format(
          "schema: {} was declared as {}, but this run did not report a precise type to compare it "
          "against",
          column, type_text);
    const std::string& reported = preview->sql_types[index];
    // A parenthesis asks for the exact type: "decimal(10, 2)" matches a reported DECIMAL(10,2) but
    // not DECIMAL(12,2). Without one, only the ColumnType of each side is compared, so TEXT
    // accepts VARCHAR.
    if (type_text.find('(') != std::string::npos) {
      if (normalize_sql_type(reported) != normalize_sql_type(type_text))
        return fmt::format("schema: {} is {}, expected {}", column, reported, type_text);
      continue;
    }
    ColumnType actual = duckdb_type_to_column_type(reported);
    if (actual != *declared)
      return fmt::format("schema: {} is {}, expected {} (declared {})", column, column_type_name(actual),
                         column_type_name(*declared), type_text);
  }
  return std::nullopt;
}

using CaseSortKey = std::vector<std::string>;

// With no sort columns the whole row is the key. Keys are JSON texts, so 10 sorts before 9; the
// order only serves to pair rows, and both sides are sorted the same way.
CaseSortKey case_row_key(const Json& row, const std::vector<std::string>& order_by) {
  if (order_by.empty()) return {json_to_compact(row)};
  CaseSortKey key;
  for (const auto& column : order_by) {
    const bool has = row.is_object() && row.contains(column);
    // An absent column gives an empty text, which sorts before any JSON text, null included.
    key.push_back(has ? json_to_compact(row[column]) : std::string());
  }
  return key;
}

// Stable, by the keys compared item by item (bytewise; a prefix first).
void sort_case_rows(std::vector<JsonValue>& rows, const std::vector<std::string>& order_by) {
  std::vector<std::pair<CaseSortKey, JsonValue>> keyed;
  keyed.reserve(rows.size());
  // std::move here is only a cast: the key is built from the row before emplace_back moves the row
  // into the pair.
  for (auto& r : rows) keyed.emplace_back(case_row_key(*r, order_by), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.clear();
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
}

// A null pointer means the row has no such member or is not an object; a member holding JSON null
// gives a pointer to it. The checks report the two cases differently.
const Json* case_row_member(const Json& row, const std::string& name) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

std::optional<std::string> check_not_null(const TestCase& tc, const std::vector<JsonValue>& rows) {
  for (const auto& column : tc.not_null)
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Json* cell = case_row_member(*rows[i], column);
      if (!cell) return fmt::format("notNull: row {} has no column {}", i + 1, column);
      if (cell->is_null()) return fmt::format("notNull: {} is null on row {}", column, i + 1);
    }
  return std::nullopt;
}

std::optional<std::string> check_unique(const TestCase& tc, const std::vector<JsonValue>& rows) {
  for (const auto& column : tc.unique) {
    // Maps a value's JSON text to the row where it first appeared, counted from 1. Null is a value
    // like any other here, so two nulls are a repeat, unlike in a SQL UNIQUE constraint.
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Json* cell = case_row_member(*rows[i], column);
      if (!cell) return fmt::format("unique: row {} has no column {}", i + 1, column);
      auto [it, fresh] = seen.emplace(json_to_compact(*cell), i + 1);
      if (!fresh)
        return fmt::format("unique: {} repeats {} on rows {} and {}", column, describe_value(cell),
                           it->second, i + 1);
    }
  }
  return std::nullopt;
}

// Gives the path as text to stand between single quotes in SQL: C:\it's becomes C:/it''s.
// Undoubled, the quote would end the literal early.
std::string sql_path_literal(const std::filesystem::path& p) {
  std::string text = p.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::optional<std::string> check_sql(const EngineContext& ctx, const std::string& query,
                                     const std::filesystem::path& capture_file) {
  constexpr std::string_view kRows = "{rows}";
  if (query.find(kRows) == std::string::npos)
    return fmt::format(
        "sql: the assertion must say {{rows}} somewhere, so it is clear what it runs against: {}", query);
  // The query reads the capture file itself, not the row list that evaluate_case may have sorted.
  const std::string relation =
      fmt::format("read_json_auto('{}', format='newline_delimited')", sql_path_literal(capture_file));
  std::string sql;
  // Puts the relation in place of every {rows}. The search goes on in the query after each one,
  // never in the inserted text, so a path that contains {rows} is not expanded again.
  for (std::size_t at = 0;;) {
    auto next = query.find(kRows, at);
    sql.append(query, at, next == std::string::npos ? std::string::npos : next - at);
    if (next == std::string::npos) break;
    sql += relation;
    at = next + kRows.size();
  }
  // Only the first statement is judged; what follows a ";" never runs.
  if (auto end = sql_statement_end(sql); end != std::string::npos) sql.resize(end);
  auto probe = describe_query_sample(ctx, sql, 2);
  if (!probe) return fmt::format("sql: {}", probe.error().message());
  if (probe->rows.empty() || probe->columns.empty())
    return fmt::format("sql: returned no rows: {}", query);
  const Json* first = case_row_member(*probe->rows.front(), probe->columns.front().name);
  if (!first) return fmt::format("sql: returned no rows: {}", query);
  // Only the first column of the first row decides, and only a JSON true passes; 1 and the string
  // "true" fail.
  if (first->is_boolean() && first->get<bool>()) return std::nullopt;
  return fmt::format("sql: expected true, got {}: {}", describe_value(first), query);
}

bool cells_match(const TestCase& tc, const Json& expected, const Json* actual) {
  if (tc.tolerance && actual && expected.is_number() && actual->is_number())
    return std::fabs(expected.get<double>() - actual->get<double>()) <= *tc.tolerance;
  if (tc.compare_as_text) return json_cell_text(&expected) == json_cell_text(actual);
  return actual && json_values_equal(expected, *actual, JsonNumberEquality::KindAndValue);
}

// The first expected row that differs from the row received at its place, and the column.
std::optional<std::string> first_row_mismatch(const TestCase& tc, const std::vector<JsonValue>& expected,
                                              const std::vector<JsonValue>& actual) {
  // Indexes actual by the positions of expected, so the caller must have found the two sizes
  // equal. Only the members of the expected row are walked, so extra columns in the received row
  // are ignored.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& want = *expected[i];
    if (!want.is_object()) return fmt::format("row {}: expected an object", i + 1);
    for (const auto& [name, value] : want.items()) {
      const Json* got = case_row_member(*actual[i], name);
      if (!cells_match(tc, value, got)) {
        std::string text = fmt::format("row {}, {}: expected {}, got {}", i + 1, name, describe_value(&value),
                                       describe_value(got));
        // 5 and 5.0 are one value to a reader and two to the check: say which rule it applied.
        if (got && value.is_number() && got->is_number() && value.is_number_float() != got->is_number_float() &&
            value.get<double>() == got->get<double>())
          text += fmt::format(
              "; the check tells an integer from a number with a fraction: write the expected value as {}, or "
              "give the case \"tolerance\": 0 to compare numbers by value",
              json_to_compact(*got));
        return text;
      }
    }
  }
  return std::nullopt;
}

bool row_matches(const TestCase& tc, const Json& want, const Json& got) {
  if (!want.is_object()) return false;
  for (const auto& [name, value] : want.items())
    if (!cells_match(tc, value, case_row_member(got, name))) return false;
  return true;
}

// Whether every expected row matches a row of its own among those received, whatever their
// order. Each expected row takes the first free row it matches; past kOrderHintRows rows the
// answer is no, so that the hint costs nothing on a large result.
constexpr std::size_t kOrderHintRows = 2000;
bool same_rows_in_any_order(const TestCase& tc, const std::vector<JsonValue>& expected,
                            const std::vector<JsonValue>& actual) {
  // Equal sizes plus a row of its own for each make the match one to one. At the limit this costs
  // at most 2000 x 2000, or four million, row comparisons.
  if (expected.size() != actual.size() || expected.size() > kOrderHintRows) return false;
  std::vector<bool> taken(actual.size(), false);
  for (const JsonValue& want : expected) {
    bool found = false;
    for (std::size_t j = 0; j < actual.size() && !found; ++j) {
      // A taken row is not used twice: expected A, A against received A, B fails on the second A.
      if (taken[j] || !row_matches(tc, *want, *actual[j])) continue;
      taken[j] = true;
      found = true;
    }
    if (!found) return false;
  }
  return true;
}

// "Rows received (first 20 of 25): {...}, {...}" in the order they came.
constexpr std::size_t kShownRows = 20;
std::string received_rows_text(const std::vector<JsonValue>& actual) {
  std::string rows;
  for (std::size_t i = 0; i < actual.size() && i < kShownRows; ++i)
    rows += (i == 0 ? "" : ", ") + json_to_compact(*actual[i]);
  if (actual.size() <= kShownRows) return fmt::format("Rows received: {}", rows);
  return fmt::format("Rows received (first {} of {}): {}", kShownRows, actual.size(), rows);
}

}  // namespace

std::string describe_value(const Json* value) {
  if (!value) return "missing";
  const Json& v = *value;
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("{} (boolean)", v.get<bool>() ? "true" : "false");
  // Must come before is_number, which is true for fractions as well.
  if (v.is_number_float()) return fmt::format("{} (number with a fraction)", json_to_compact(v));
  if (v.is_number()) return fmt::format("{} (integer)", json_to_compact(v));
  if (v.is_string()) return fmt::format("\"{}\" (string)", v.get_ref<const std::string&>());
  if (v.is_array()) return fmt::format("{} (array of {})", json_to_compact(v), v.size());
  return fmt::format("{} (object)", json_to_compact(v));
}

// Upper-cases the text and drops every space, so that two spellings of a type compare equal. The
// result is a comparison key, not SQL: TIMESTAMP WITH TIME ZONE becomes one word.
std::string normalize_sql_type(std::string_view text) {
  static locale_t utf8_ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char ch = utf8_decode(text, i);
    i += ch.len == 0 ? 1 : ch.len;
    if (is_unicode_space(ch.cp)) continue;
    char32_t cp = ch.cp;
    if (cp < 0x80) {
      out += ascii_upper(static_cast<char>(cp));
    } else if (cp == U'\u00DF') {
      out += "SS";  // the one common mapping that is not one character to one
    } else {
      if (utf8_ctype) cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8_ctype));
      utf8_append(out, cp);
    }
  }
  return out;
}

std::optional<std::string> evaluate_case(const EngineContext& ctx, const TestCase& tc,
                                         const CaseOutcome& outcome) {
  if (const auto* failure = std::get_if<CaseFailure>(&outcome)) return failure->text;
  const CaseRan& ran = std::get<CaseRan>(outcome);
  std::vector<JsonValue> actual;
  // A text in captured says why there are no rows. That fails a case that lists rows; otherwise
  // actual stays empty and the later checks see no rows, so a rowCount of 3 fails with "got 0".
  if (const auto* why = std::get_if<std::string>(&ran.captured)) {
    if (!tc.rows.empty()) return fmt::format("{} produced no rows to compare ({})", tc.node, *why);
  } else {
    actual = std::get<std::vector<JsonValue>>(ran.captured);
  }
  if (!tc.schema.empty())
    if (auto failed = check_schema(tc, ran.run)) return failed;

  std::vector<JsonValue> expected = tc.rows;
  // Sorting comes before the null and uniqueness checks, so the row numbers in their messages
  // count in sorted order, not in the order received.
  if (!tc.order_by.empty() || tc.unordered) {
    sort_case_rows(expected, tc.order_by);
    sort_case_rows(actual, tc.order_by);
  }
  if (tc.row_count && *tc.row_count != actual.size())
    return fmt::format("rowCount: expected {}, got {}", *tc.row_count, actual.size());
  if (auto failed = check_not_null(tc, actual)) return failed;
  if (auto failed = check_unique(tc, actual)) return failed;
  if (tc.sql)
    if (auto failed = check_sql(ctx, *tc.sql, ran.capture_file)) return failed;

  const bool other_checks = tc.row_count || !tc.unique.empty() || !tc.not_null.empty() || tc.sql ||
                            !tc.schema.empty();
  // An empty list of expected rows means "not compared" when some other check is present. With no
  // other check it means an empty result, so the size test below fails as soon as one row came.
  if (tc.rows.empty() && other_checks) return std::nullopt;
  if (expected.size() != actual.size())
    return fmt::format("expected {} row(s), got {}", expected.size(), actual.size());
  auto mismatch = first_row_mismatch(tc, expected, actual);
  // The hint is for a mismatch in a case that set no order; rows that were sorted keep the plain
  // text. The case fails either way, and the hint only changes the wording.
  if (!mismatch || !tc.order_by.empty() || tc.unordered || !same_rows_in_any_order(tc, expected, actual))
    return mismatch;
  return fmt::format("{}. The same rows came in another order: a query without ORDER BY keeps no order, so "
                     "give \"orderBy\" (the columns both sides are sorted by) or \"unordered\": true. {}",
                     *mismatch, received_rows_text(actual));
}

}  // namespace sorbel
