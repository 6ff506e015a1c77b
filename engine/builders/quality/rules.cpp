// The rule vocabulary of expectations and data contracts, the scorecard, the contract gate and
// the freshness gate.

#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/quality/builders.h"
#include "engine/builders/quality/helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/builders/quality/internal.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

using builders::trim_unicode;

// Empty pieces are kept, so a place in the text stays a place in the result: "a, b" gives "a" and
// "b", while ",100" gives an empty piece and then "100". The loop runs while start <= size, so the
// text after the last comma is taken even when it is empty, and an empty text gives one empty
// piece, not zero.
std::vector<std::string> split_trimmed(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    out.emplace_back(trim_unicode(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

// The args of a rule written as text ("in_range:0,100", "in_set:a,b", "regex:^x$").
Json rule_args_from_text(std::string_view check, std::string_view arg_text) {
  // Unlike in_range below, empty pieces are dropped, so "a,,b" allows two values. The values stay
  // strings even when they look like numbers, and the predicate writes them as quoted literals.
  if (check == "in_set") {
    Json values = Json::array();
    for (auto& piece : split_trimmed(arg_text))
      if (!piece.empty()) values.push_back(piece);
    return values;
  }
  if (check == "in_range") {
    Json bounds = Json::object();
    auto pieces = split_trimmed(arg_text);
    const char* keys[] = {"min", "max"};
    // The position picks the key: first piece min, second max, later ones ignored. "0,100" sets
    // both bounds; ",100" sets max alone, which quality_rule_predicate turns into a <= test.
    for (std::size_t i = 0; i < 2 && i < pieces.size(); ++i) {
      if (pieces[i].empty()) continue;
      auto value = builders::number_text_value(pieces[i]);
      if (!value) continue;
      // JSON has no infinity or NaN, so a non-finite number is stored as null.
      bounds[keys[i]] = std::isfinite(*value) ? Json(*value) : Json(nullptr);
    }
    return bounds;
  }
  if (check == "regex") return Json(std::string(arg_text));
  return Json(nullptr);
}

// The allowed values of an in_set rule: the args as an array, or their `values` array.
const Json* in_set_values(const Json& args) {
  // The pointer returned points into args, so args must outlive its use. A nullptr means neither
  // shape was found: the label then counts 0 values and the predicate reports an error.
  if (args.is_array()) return &args;
  if (const Json* v = find_prop(args, "values"); v != nullptr && v->is_array()) return v;
  return nullptr;
}

}  // namespace

// Reads rules in two shapes: an array of records with column, check and args, then key/value pairs
// of column and rule text. The second is tried only when the first gave no usable rule, so the two
// never mix. Rules keep their order, which contract relies on for its aliases.
std::vector<QualityRule> read_quality_rules(const Json& props) {
  std::vector<QualityRule> rules;
  const Json* list = find_prop(props, "rules");
  if (list != nullptr && list->is_array()) {
    for (const auto& item : *list) {
      QualityRule rule;
      rule.column = json_get_string(item, "column").value_or("");
      rule.check = std::string(trim_unicode(json_get_string(item, "check").value_or("")));
      // A record without a check is skipped, but one without a column is kept with an empty name,
      // so that expect and contract can fail with a message that names the check.
      if (rule.check.empty()) continue;
      if (const Json* args = find_prop(item, "args")) rule.args = *args;
      rules.push_back(std::move(rule));
    }
  }
  if (!rules.empty()) return rules;
  for (const auto& [column, text] : prop_key_value_pairs(props, "rules")) {
    std::string_view t = text;
    // Only the first colon separates, so "regex:^a:b$" keeps the pattern "^a:b$". With no colon,
    // as in "not_null", find gives npos and substr returns the whole text as the check.
    std::size_t colon = t.find(':');
    std::string_view check = trim_unicode(t.substr(0, colon));
    std::string_view arg_text = colon == std::string_view::npos ? std::string_view() : trim_unicode(t.substr(colon + 1));
    if (check.empty()) continue;
    QualityRule rule;
    rule.column = column;
    rule.check = std::string(check);
    rule.args = rule_args_from_text(check, arg_text);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// An absent bound shows as *, so a minimum of 0 alone on age reads "in_range(age, 0, *)". The
// label is raw text: a caller that puts it into SQL has to escape it.
std::string quality_rule_label(std::string_view column, std::string_view check, const Json& args) {
  if (check == "in_range") {
    return fmt::format("in_range({}, {}, {})", column, prop_number_text(args, "min").value_or("*"),
                       prop_number_text(args, "max").value_or("*"));
  }
  if (check == "in_set") {
    const Json* values = in_set_values(args);
    return fmt::format("in_set({}, {} values)", column, values == nullptr ? 0 : values->size());
  }
  return fmt::format("{}({})", check, column);
}

// The result is a condition that holds for a good row; callers count failures with NOT (...). On a
// NULL value every test except IS NOT NULL yields NULL, which FILTER does not count, so NULLs fail
// only not_null. The column must arrive quoted. "unique" compares rows with each other and has no
// row condition, so callers must handle it first or they get the unknown check error.
std::expected<std::string, std::string> quality_rule_predicate(std::string_view quoted_column,
                                                               std::string_view check, const Json& args) {
  if (check == "not_null") return fmt::format("{} IS NOT NULL", quoted_column);
  if (check == "non_negative") return fmt::format("{} >= 0", quoted_column);
  if (check == "in_range") {
    auto min = builders::finite_number_prop(args, "min", "in_range check");
    if (!min) return std::unexpected(min.error());
    auto max = builders::finite_number_prop(args, "max", "in_range check");
    if (!max) return std::unexpected(max.error());
    // BETWEEN includes both ends, so a range of 0 to 100 accepts 0 and 100, in line with the
    // one-sided >= and <= forms below.
    if (*min && *max) return fmt::format("{} BETWEEN {} AND {}", quoted_column, **min, **max);
    if (*min) return fmt::format("{} >= {}", quoted_column, **min);
    if (*max) return fmt::format("{} <= {}", quoted_column, **max);
    return std::unexpected(std::string("in_range check needs a numeric min and/or max in args"));
  }
  if (check == "regex") {
    std::optional<std::string> pattern;
    if (args.is_string()) pattern = args.get<std::string>();
    else pattern = json_get_string(args, "pattern");
    if (!pattern || pattern->empty()) return std::unexpected(std::string("regex check needs a pattern in args"));
    // A full match must cover the whole value: the pattern "ab" rejects "abc". The cast lets the
    // check run on number and date columns too.
    return fmt::format("regexp_full_match(CAST({} AS VARCHAR), '{}')", quoted_column, escape_sql_literal(*pattern));
  }
  if (check == "in_set") {
    const Json* values = in_set_values(args);
    if (values == nullptr) return std::unexpected(std::string("in_set check needs a list of allowed values in args"));
    std::vector<std::string> literals;
    // Numbers and booleans are written bare and strings quoted; nulls, arrays and objects are
    // passed over. [1, "a", null] becomes IN (1, 'a'). If nothing is left the build fails, since
    // IN () is not valid SQL.
    for (const auto& v : *values) {
      if (v.is_boolean()) literals.emplace_back(v.get<bool>() ? "true" : "false");
      else if (v.is_number()) literals.push_back(v.dump());
      else if (v.is_string()) literals.push_back(sql_string_literal(v.get_ref<const std::string&>()));
    }
    if (literals.empty())
      return std::unexpected(std::string("in_set check needs at least one allowed value in args"));
    return fmt::format("{} IN ({})", quoted_column, fmt::join(literals, ", "));
  }
  return std::unexpected(
      fmt::format("Unknown check '{}' (use not_null | unique | in_set | in_range | regex | non_negative)", check));
}

namespace builders::quality {

BuildResult expect(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                   bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  const std::string in = quote_ident(*input);
  auto rules = read_quality_rules(props);
  if (rules.empty()) return std::unexpected(std::string("Expectations needs at least one rule (column + check)"));
  // Each rule adds one SELECT without GROUP BY, which returns exactly one row even on empty input.
  // UNION ALL matches by position, so every branch must keep the order expectation, total, failed.
  std::vector<std::string> selects;
  for (const auto& rule : rules) {
    std::string column(trim_unicode(rule.column));
    if (column.empty()) return std::unexpected(fmt::format("Expectation '{}' is missing a column", rule.check));
    const std::string cq = quote_ident(column);
    const std::string label = sql_string_literal(quality_rule_label(column, rule.check, *rule.args));
    // The window count sits in an inner query because an aggregate's FILTER cannot contain a
    // window function. Every row of a repeated value fails: 1, 1, 2 gives total 3 and failed 2.
    // PARTITION BY puts NULLs into one group, so two NULL rows fail as well.
    if (rule.check == "unique") {
      selects.push_back(fmt::format(
          "SELECT {} AS expectation, CAST(COUNT(*) AS BIGINT) AS total, CAST(COUNT(*) FILTER (WHERE NOT __dq_ok) AS "
          "BIGINT) AS failed FROM (SELECT (COUNT(*) OVER (PARTITION BY {}) = 1) AS __dq_ok FROM {}) __dq",
          label, cq, in));
      continue;
    }
    auto p = quality_rule_predicate(cq, rule.check, *rule.args);
    if (!p) return std::unexpected(p.error());
    selects.push_back(fmt::format(
        "SELECT {} AS expectation, CAST(COUNT(*) AS BIGINT) AS total, CAST(COUNT(*) FILTER (WHERE NOT ({})) AS "
        "BIGINT) AS failed FROM {}",
        label, *p, in));
  }
  // The test for total = 0 avoids a division by zero: empty input scores 1.0 and passes. With
  // total 3 and failed 2 the rate is about 0.33 and passed is false.
  return fmt::format(
      "SELECT expectation, total, failed, CASE WHEN total = 0 THEN 1.0 ELSE CAST(total - failed AS DOUBLE) / total "
      "END AS pass_rate, (failed = 0) AS passed FROM ({}) __dq_scorecard",
      fmt::join(selects, " UNION ALL "));
}

// Returns the input rows unchanged or aborts the whole query. When the failure counts add up to 0,
// the scalar subquery yields 0, which is not NULL, so the WHERE lets every row through; otherwise
// error() raises the collected messages.
BuildResult contract(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                     bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  const std::string in = quote_ident(*input);
  auto rules = read_quality_rules(props);
  if (rules.empty()) return std::unexpected(std::string("Data Contract needs at least one rule (column + check)"));
  std::vector<std::string> counts, aliases, pieces;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    std::string column(trim_unicode(rule.column));
    if (column.empty()) return std::unexpected(fmt::format("Contract rule '{}' is missing a column", rule.check));
    const std::string cq = quote_ident(column);
    // The rule's index makes the alias unique, so the same check may appear twice on one column.
    const std::string alias = fmt::format("f{}", i);
    std::string count;
    if (rule.check == "unique") {
      count = fmt::format(
          "(SELECT CAST(COUNT(*) FILTER (WHERE NOT __dq_ok) AS BIGINT) FROM (SELECT (COUNT(*) OVER (PARTITION BY {}) "
          "= 1) AS __dq_ok FROM {}) __u{})",
          cq, in, i);
    } else {
      auto p = quality_rule_predicate(cq, rule.check, *rule.args);
      if (!p) return std::unexpected(p.error());
      count = fmt::format("CAST(COUNT(*) FILTER (WHERE NOT ({})) AS BIGINT)", *p);
    }
    counts.push_back(fmt::format("{} AS {}", count, alias));
    // The CASE has no ELSE, so a rule that holds gives NULL, and concat_ws skips NULLs: the
    // message lists broken rules alone, such as "in_range(age, 0, 100): 3 row(s) failed". The
    // label lands inside a literal that is already open, hence escape_sql_literal here and not
    // sql_string_literal as in expect.
    pieces.push_back(fmt::format("CASE WHEN {0} > 0 THEN '{1}: ' || {0} || ' row(s) failed' END", alias,
                                 escape_sql_literal(quality_rule_label(column, rule.check, *rule.args))));
    aliases.push_back(alias);
  }
  // A contract of unique rules only has no aggregate in this SELECT, which would then give one
  // row per input row and make the gate's scalar subquery fail; the counts are the same on
  // every row, so the first one is enough.
  return fmt::format(
      "WITH _sorbel_contract AS MATERIALIZED (SELECT {0} FROM {1} LIMIT 1) SELECT u.* FROM {1} u WHERE (SELECT CASE WHEN "
      "({2}) > 0 THEN error('Data contract violated: ' || concat_ws('; ', {3})) ELSE 0 END FROM _sorbel_contract) IS "
      "NOT NULL",
      fmt::join(counts, ", "), in, fmt::join(aliases, " + "), fmt::join(pieces, ", "));
}

BuildResult freshness(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                      bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  const std::string in = quote_ident(*input);
  auto column = prop_unicode_trimmed_text(props, "column");
  if (!column) return std::unexpected(std::string("Freshness Check needs a timestamp/date column"));
  const std::string c = quote_ident(*column);
  auto max_age = finite_number_prop(props, "maxAge", "Freshness Check");
  if (!max_age) return std::unexpected(max_age.error());
  if (!*max_age) return std::unexpected(std::string("Freshness Check needs a maxAge (a number)"));
  const std::string a = **max_age;
  std::string unit = json_get_string(props, "maxAgeUnit").value_or("hours");
  std::string part;
  // DuckDB's part name is singular, while messages and report columns use the plural unit. Past
  // this check unit is one of three known words, so it can form a column name such as age_hours
  // without quoting.
  if (unit == "minutes") part = "minute";
  else if (unit == "hours") part = "hour";
  else if (unit == "days") part = "day";
  else return std::unexpected(fmt::format("Freshness Check: unknown maxAgeUnit '{}' (use minutes | hours | days)", unit));
  std::string mode = json_get_string(props, "mode").value_or("gate");
  // The newest value in the column sets the age. date_diff counts the unit boundaries crossed, not
  // full units, so 10:59 to 11:01 is 1 hour.
  const std::string age = fmt::format("date_diff('{}', MAX(CAST({} AS TIMESTAMP)), CURRENT_TIMESTAMP)", part, c);
  // MAX is NULL when there are no rows or no timestamps, and the first WHEN lets that pass;
  // without it the comparison would be NULL and fall into the ELSE with error(). A newest row 30
  // hours old against 24 raises "Data is stale: 30 hours old, threshold 24 hours".
  if (mode == "gate") {
    const std::string prefix = escape_sql_literal("Data is stale: ");
    const std::string suffix = escape_sql_literal(fmt::format(" {} old, threshold {} {}", unit, a, unit));
    return fmt::format(
        "WITH _sorbel_freshness AS MATERIALIZED (SELECT CASE WHEN MAX(CAST({0} AS TIMESTAMP)) IS NULL THEN 'ok' WHEN "
        "{1} <= {2} THEN 'ok' ELSE error('{3}' || {1} || '{4}') END AS result FROM {5}) SELECT u.* FROM {5} u WHERE "
        "(SELECT result FROM _sorbel_freshness) IS NOT NULL",
        c, age, a, prefix, suffix, in);
  }
  // Report mode returns a single row in place of the input rows and does not raise the stale
  // error. Without a timestamp, max_timestamp, the age and is_fresh are NULL.
  if (mode == "report") {
    return fmt::format(
        "SELECT MAX(CAST({0} AS TIMESTAMP)) AS max_timestamp, {1} AS age_{2}, {3} AS threshold_{2}, ({1} <= {3}) AS "
        "is_fresh FROM {4}",
        c, age, unit, a, in);
  }
  return std::unexpected(fmt::format("Freshness Check: unknown mode '{}' (use gate | report)", mode));
}

}  // namespace builders::quality
}  // namespace sorbel
