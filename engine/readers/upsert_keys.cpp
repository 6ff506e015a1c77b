#include "engine/readers/upsert_keys.h"

#include "engine/base/reach/value_guard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

constexpr int kShownValueChars = 120;

std::string literal(std::string_view text) { return "'" + escape_sql_literal(text) + "'"; }

// The JSON text of a key's value, cut to what a message can show.
std::string shown_value(const std::string& quoted_column) {
  const std::string json = fmt::format("CAST(to_json({}) AS VARCHAR)", quoted_column);
  return fmt::format("CASE WHEN length({0}) > {1} THEN left({0}, {1}) || '...' ELSE {0} END", json, kShownValueChars);
}

}  // namespace

std::string upsert_key_guard_sql(const UpsertKeyCheck& check) {
  declare_value_guard(ValueGuard::KeyRule);
  const std::string head = fmt::format("the rows to {} into {}", check.mode, check.target);
  std::vector<std::string> quoted, null_tests, null_cases, pairs;
  for (const std::string& k : check.keys) {
    const std::string q = quote_ident(k);
    quoted.push_back(q);
    null_tests.push_back(q + " IS NULL");
    null_cases.push_back(fmt::format(
        "WHEN {} IS NULL THEN {}", q,
        literal(fmt::format("{} hold NULL in key column {}: such a row matches no row of the table, so each run would "
                            "add it again; give every row its key, or filter such rows out upstream",
                            head, k))));
    pairs.push_back(fmt::format("{} || {}", literal(fmt::format("{}{} = ", pairs.empty() ? "" : ", ", k)), shown_value(q)));
  }
  const std::string any_null = fmt::format("({})", fmt::join(null_tests, " OR "));
  const std::string repeat_message = fmt::format(
      "{} || {} || {} || CAST(__sorbel_rows AS VARCHAR) || {}", literal(head + " repeat the key "), fmt::join(pairs, " || "),
      literal(" in "),
      literal(" rows: which of them the table keeps would be left to chance; keep one row per key upstream"));
  const std::string keys = fmt::format("{}", fmt::join(quoted, ", "));
  // The key columns the rows lack, named before the rows are read (which would fail binding).
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < check.keys.size(); ++i) listed.push_back(fmt::format("({}, {})", i, literal(check.keys[i])));
  const std::string columns_check = fmt::format(
      "SET VARIABLE sorbel_upsert_key_columns = (SELECT error(__sorbel_message) FROM (SELECT {} || __sorbel_key || {} "
      "AS __sorbel_message FROM (VALUES {}) __sorbel_keys(__sorbel_at, __sorbel_key) WHERE lower(__sorbel_key) NOT IN "
      "(SELECT lower(column_name) FROM (DESCRIBE {})) ORDER BY __sorbel_at LIMIT 1)); ",
      literal(head + " have no key column "), literal(": name columns of the rows in the conflict columns"),
      fmt::join(listed, ", "), quote_ident(check.relation));
  // The message is made and chosen first (a NULL key before a repeat) and raised outside: error()
  // in the query that orders the groups could fire for whichever group DuckDB reaches first.
  return columns_check + fmt::format(
      "SET VARIABLE sorbel_upsert_keys = (SELECT error(__sorbel_message) FROM (SELECT CASE {0} ELSE {1} END AS "
      "__sorbel_message, {2} AS __sorbel_null FROM (SELECT {3}, count(*) AS __sorbel_rows FROM {4} GROUP BY {3} "
      "HAVING {5}) ORDER BY __sorbel_null DESC LIMIT 1));",
      fmt::join(null_cases, " "), repeat_message, any_null, keys, quote_ident(check.relation),
      check.repeats ? fmt::format("count(*) > 1 OR {}", any_null) : any_null);
}

}  // namespace sorbel
