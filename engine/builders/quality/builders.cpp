/*
 * Builds the DuckDB SELECT texts of data quality checks and maps component ids to the functions
 * that build them. A check with a reject side yields two queries, chosen by a `reject` flag: one
 * for the rows that pass and one for those that fail. The validators and the outlier check shape
 * their pass side by `onFail`, while the reference check does not read it. Nothing runs here: bad
 * settings come back as error texts while building, and a failed check raises its error from
 * inside the SQL.
 */
#include "engine/builders/quality/builders.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/builders/builder_groups.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/quality/helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/builders/quality/internal.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

using builders::main_input_relation;
using builders::trim_unicode;

// `onFail` trimmed and ASCII-lower-cased; empty when absent or not a string.
std::string on_fail_mode(const Json& props) {
  // " Fail " counts as "fail". A word other than warn or fail is not reported; the callers then
  // simply filter the rows.
  auto text = json_get_string(props, "onFail");
  if (!text) return {};
  return ascii_lower(trim_unicode(*text));
}

// The columns a check looks at, as its failure names them: `column "a"`, `columns "a", "b"`, or
// nothing for a check without column properties.
std::string checked_columns_text(const Json& props) {
  // The result starts with a blank so that it fits straight after "the check" in the message:
  // columns a and b give ` on columns "a", "b"`.
  std::vector<std::string> columns;
  for (const char* key : {"columns", "expectedColumns"})
    for (const std::string& c : prop_unicode_string_list(props, key)) columns.push_back(c);
  if (auto column = json_get_string(props, "column"); column && !column->empty()) columns.push_back(*column);
  if (columns.empty()) return {};
  std::string shown;
  for (const std::string& c : columns) shown += fmt::format("{}\"{}\"", shown.empty() ? "" : ", ", c);
  return fmt::format(" on {} {}", columns.size() == 1 ? "column" : "columns", shown);
}

// The failing rows a failed check shows: the run stops at the check, so its reject output is
// written nowhere, and the error names them instead.
constexpr int kFailedRowsShown = 3;
constexpr int kFailedRowChars = 200;

// A condition that is true while `failing_select` gives no row and otherwise raises "{id}: {n}
// row(s) failed the check on column "a" and On failure is set to fail; the first: {row as JSON};
// {row} ..." (up to kFailedRowsShown rows, each cut to kFailedRowChars characters). It counts the
// failing rows itself, so it is judged even when no row passes the check.
std::string fail_gate(std::string_view component_id, const Json& props, std::string_view failing_select) {
  // `failing_select` is inserted twice, once under the LIMIT to show a few rows and once to count
  // them all, so 5 failing rows are reported as 5 with three shown. The id and the message are
  // escaped because they end up inside single-quoted SQL literals.
  return fmt::format(
      "(SELECT CASE WHEN count(*) > 0 THEN error('{}' || CAST(count(*) AS VARCHAR) || '{}' || (SELECT "
      "string_agg(left(to_json(sorbel_failed)::VARCHAR, {}), '; ') FROM (SELECT * FROM ({}) LIMIT {}) sorbel_failed)) "
      "ELSE TRUE END FROM ({}))",
      escape_sql_literal(fmt::format("{}: ", component_id)),
      escape_sql_literal(fmt::format(" row(s) failed the check{} and On failure is set to fail; the first: ",
                                     checked_columns_text(props))),
      kFailedRowChars, failing_select, kFailedRowsShown, failing_select);
}

// The predicate a passing row satisfies for the four predicate validators.
std::expected<std::string, std::string> validator_predicate(const Json& props, std::string_view id) {
  // Both ids give the same test, such as `"a" IS NOT NULL AND "b" IS NOT NULL`, but read their
  // columns from different properties. An empty list would leave an empty predicate, so it is
  // refused.
  if (id == "qa.notnull" || id == "qa.schemavalidate") {
    bool notnull = id == "qa.notnull";
    auto columns = prop_unicode_string_list(props, notnull ? "columns" : "expectedColumns");
    if (columns.empty()) {
      return std::unexpected(std::string(notnull ? "Not Null check needs at least one column"
                                                 : "Schema Validate needs at least one expected column"));
    }
    std::string p;
    for (const auto& c : columns) {
      if (!p.empty()) p += " AND ";
      p += fmt::format("{} IS NOT NULL", quote_ident(c));
    }
    return p;
  }
  if (id == "qa.range") {
    auto column = json_get_string(props, "column");
    if (!column || column->empty()) return std::unexpected(std::string("Range check needs a column"));
    // Each result has two layers: the outer holds an error or a value, and the inner is empty when
    // the bound is absent or not number-shaped. One bound is enough for the check.
    auto min = builders::finite_number_prop(props, "min", "Range check");
    if (!min) return std::unexpected(min.error());
    auto max = builders::finite_number_prop(props, "max", "Range check");
    if (!max) return std::unexpected(max.error());
    if (!*min && !*max) return std::unexpected(std::string("Range check needs a min, a max, or both"));
    const Json* inclusive = find_prop(props, "inclusive");
    // Just a JSON `false` makes the bounds exclusive; a missing property or the text "false" keeps
    // them inclusive. With min 0 and max 10, strict gives `> 0` and `< 10`.
    bool strict = inclusive != nullptr && inclusive->is_boolean() && !inclusive->get<bool>();
    std::string c = quote_ident(*column);
    std::string p;
    if (*min) p = fmt::format("{} {} {}", c, strict ? ">" : ">=", **min);
    if (*max) {
      if (!p.empty()) p += " AND ";
      p += fmt::format("{} {} {}", c, strict ? "<" : "<=", **max);
    }
    return p;
  }
  if (id == "qa.regex") {
    auto column = json_get_string(props, "column");
    if (!column || column->empty()) return std::unexpected(std::string("Regex check needs a column"));
    auto pattern = json_get_string(props, "pattern");
    if (!pattern || pattern->empty()) return std::unexpected(std::string("Regex check needs a pattern"));
    return fmt::format("regexp_full_match(CAST({} AS VARCHAR), '{}')", quote_ident(*column),
                       escape_sql_literal(*pattern));
  }
  return std::unexpected(fmt::format("Validator '{}' is not yet implemented", id));
}

}  // namespace

std::string dedupe_by_row_number(std::string_view row_number_expr, std::string_view quoted_input,
                                 std::string_view comparator) {
  // The row number needs the inner SELECT because WHERE cannot use a window function directly.
  // `quoted_input` may also be a subquery in parentheses, as the uniqueness check passes.
  return fmt::format("SELECT * EXCLUDE (__dq_rn) FROM (SELECT *, {} AS __dq_rn FROM {}) WHERE __dq_rn {} 1",
                     row_number_expr, quoted_input, comparator);
}

std::string on_fail_gate(std::string_view component_id, const Json& props, std::string_view input_relation,
                         std::string_view pass_select, std::string_view reject_select) {
  std::string mode = on_fail_mode(props);
  if (mode == "warn") return fmt::format("SELECT * FROM {}", quote_ident(input_relation));
  if (mode == "fail") {
    return fmt::format("SELECT * FROM ({}) WHERE {}", pass_select, fail_gate(component_id, props, reject_select));
  }
  return std::string(pass_select);
}

std::expected<std::string, std::string> build_validator_sql(const NodeInputs& inputs, const Json& props,
                                                            std::string_view component_id, bool reject) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(std::string("validator: missing main input"));
  // `in` is quoted, while `*input` is not; on_fail_gate quotes its relation itself and so must get
  // `*input`.
  const std::string in = quote_ident(*input);

  if (component_id == "qa.unique") {
    auto keys = prop_unicode_string_list(props, "columns");
    if (keys.empty()) return std::unexpected(std::string("Uniqueness check needs key columns"));
    auto ties = prop_unicode_string_list(props, "tieBreak");
    const auto ignore_case = prop_unicode_string_list(props, "ignoreCase");
    std::string k;
    for (const std::string& key : keys) {
      // A name in `ignoreCase` matters only when it is spelled the same in `columns`. For a folded
      // key, 'Ann' and 'ANN' fall into one group, of which one row passes.
      const bool folded = std::find(ignore_case.begin(), ignore_case.end(), key) != ignore_case.end();
      if (!k.empty()) k += ", ";
      k += folded ? fmt::format("lower(CAST({} AS VARCHAR))", quote_ident(key)) : quote_ident(key);
    }
    // Rows that tie (no tie-break, or equal tie-break values) are taken in input order: the
    // input numbered as it is read, by a window without partition or order, which DuckDB
    // streams in the order the input yields its rows. Numbering a key's rows in no order kept
    // an arbitrary row and let the main and reject sides number them differently.
    std::string order = ties.empty() ? std::string() : builders::join_quoted(ties) + ", ";
    // With key id and tie-break ts the window is `PARTITION BY "id" ORDER BY "ts", __dq_order`.
    // NULL keys share one partition, so a second row with a NULL key counts as a duplicate.
    std::string rn = fmt::format("ROW_NUMBER() OVER (PARTITION BY {} ORDER BY {}__dq_order)", k, order);
    const std::string numbered = fmt::format("(SELECT *, ROW_NUMBER() OVER () AS __dq_order FROM {})", in);
    // The window regroups the rows by key; both sides are put back in the order they were read,
    // so that a sort before the check still holds after it.
    auto side = [&](std::string_view comparator) {
      return fmt::format("SELECT * EXCLUDE (__dq_order) FROM ({}) ORDER BY __dq_order",
                         dedupe_by_row_number(rn, numbered, comparator));
    };
    // Built for both outputs, because the "fail" gate of the pass side needs the failing rows as
    // well. The reject side returns before the gate and so does not raise its error.
    std::string rejected = side(">");
    if (reject) return rejected;
    return on_fail_gate(component_id, props, *input, side("="), rejected);
  }

  // Built before `onFail` is read, so wrong settings are reported even in "warn" mode, where the
  // predicate goes unused.
  auto p = validator_predicate(props, component_id);
  if (!p) return std::unexpected(p.error());
  // A comparison with NULL gives NULL, and COALESCE turns that into FALSE, so a NULL value fails a
  // range check. The filtering pass side uses the same COALESCE without NOT, which puts each row
  // in exactly one of the two outputs. A bare NOT would lose the NULL rows from both.
  if (reject) return fmt::format("SELECT * FROM {} WHERE NOT COALESCE(({}), FALSE)", in, *p);
  std::string mode = on_fail_mode(props);
  if (mode == "warn") return fmt::format("SELECT * FROM {}", in);
  if (mode == "fail") {
    const std::string failing = fmt::format("SELECT * FROM {} WHERE NOT COALESCE(({}), FALSE)", in, *p);
    return fmt::format("SELECT * FROM {} WHERE COALESCE(({}), FALSE) AND {}", in, *p,
                       fail_gate(component_id, props, failing));
  }
  return fmt::format("SELECT * FROM {} WHERE COALESCE(({}), FALSE)", in, *p);
}

std::string window_check_select(std::string_view input_relation, std::string_view stat_columns,
                                std::string_view window_columns, std::string_view predicate,
                                std::string_view function_word) {
  // The window columns are computed inside, over the full input, before the outer WHERE drops
  // rows, so the pass and reject sides compare with the same statistics. `stat_columns` must name
  // the aliases that `window_columns` defines, or helper columns would show in the output.
  return fmt::format("SELECT * EXCLUDE ({}) FROM (SELECT *, {} FROM {}) WHERE {}(({}), TRUE)", stat_columns,
                     window_columns, quote_ident(input_relation), function_word, predicate);
}

std::expected<std::string, std::string> build_outlier_sql(const NodeInputs& inputs, const Json& props,
                                                          bool reject) {
  constexpr std::string_view kId = "qa.outlier";
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(kId));
  auto column = json_get_string(props, "column");
  if (!column || column->empty()) return std::unexpected(std::string("Outlier detection needs a numeric column"));
  std::string method = json_get_string(props, "method").value_or("iqr");
  const bool zscore = method == "zscore";
  double k = zscore ? 3.0 : 1.5;
  // A sensitivity written as text, such as "2", is not a JSON number and leaves the method's
  // default in place.
  if (const Json* s = find_prop(props, "sensitivity"); s != nullptr && s->is_number()) {
    k = s->get<double>();
    if (!(k > 0) || !std::isfinite(k)) return std::unexpected(std::string("Outlier sensitivity must be greater than 0"));
  }
  const std::string kt = builders::plain_decimal(k);
  const std::string c = quote_ident(*column);
  const std::string v = fmt::format("CAST({} AS DOUBLE)", c);
  std::string windows, predicate, stats;
  if (zscore) {
    windows = fmt::format("avg({0}) OVER () AS __dq_mean, stddev_pop({0}) OVER () AS __dq_sd", v);
    // With mean 10, deviation 2 and sensitivity 3, values from 4 to 16 pass. The `__dq_sd = 0`
    // test lets a column that repeats one value pass without relying on a division by zero, and a
    // NULL value is not an outlier.
    predicate = fmt::format("{} IS NULL OR __dq_sd = 0 OR abs(({} - __dq_mean) / __dq_sd) <= {}", c, v, kt);
    stats = "__dq_mean, __dq_sd";
  } else {
    windows = fmt::format("quantile_cont({0}, 0.25) OVER () AS __dq_q1, quantile_cont({0}, 0.75) OVER () AS __dq_q3", v);
    // With quartiles 10 and 20 and sensitivity 1.5, the range reaches 1.5 * 10 = 15 beyond each
    // quartile, so values from -5 to 35 pass, both ends included.
    predicate = fmt::format(
        "{0} IS NULL OR {1} BETWEEN (__dq_q1 - {2} * (__dq_q3 - __dq_q1)) AND (__dq_q3 + {2} * (__dq_q3 - __dq_q1))", c,
        v, kt);
    stats = "__dq_q1, __dq_q3";
  }
  std::string rejected = window_check_select(*input, stats, windows, predicate, "NOT COALESCE");
  if (reject) return rejected;
  return on_fail_gate(kId, props, *input, window_check_select(*input, stats, windows, predicate, "COALESCE"),
                      rejected);
}

std::expected<std::string, std::string> build_refintegrity_sql(const NodeInputs& inputs, const Json& props,
                                                               bool reject) {
  auto main = main_input_relation(inputs);
  if (!main) return std::unexpected(missing_input_error("qa.refintegrity"));
  auto ref = lookup_input_relation(inputs);
  if (!ref) {
    return std::unexpected(std::string(
        "Referential Integrity needs a reference input (connect the lookup port to the table that holds the "
        "valid keys)"));
  }
  auto left = prop_unicode_trimmed_text(props, "leftKey");
  if (!left) return std::unexpected(std::string("Referential Integrity needs a main key column (leftKey)"));
  auto right = prop_unicode_trimmed_text(props, "rightKey");
  if (!right) return std::unexpected(std::string("Referential Integrity needs a reference key column (rightKey)"));
  const std::string m = quote_ident(*main), r = quote_ident(*ref);
  std::string test =
      fmt::format("EXISTS (SELECT 1 FROM {0} WHERE {0}.{1} = {2}.{3})", r, quote_ident(*right), m, quote_ident(*left));
  // EXISTS, unlike a join, keeps a main row single even if its key occurs several times in the
  // reference. It gives TRUE or FALSE but not NULL, so a main row with a NULL key matches nothing
  // and goes to the reject side.
  return fmt::format("SELECT {0}.* FROM {0} WHERE {1}{2}", m, reject ? "NOT " : "", test);
}

namespace builders {

namespace {

// This adapter and the two below fit the build functions to the table's signature and ask for the
// main output; a reject query needs a direct call with `reject` true.
BuildResult validator_branch(std::string_view id, const Json& props, const NodeInputs& inputs,
                             const std::vector<Column>&, bool) {
  return build_validator_sql(inputs, props, id, false);
}
BuildResult outlier_branch(std::string_view, const Json& props, const NodeInputs& inputs,
                           const std::vector<Column>&, bool) {
  return build_outlier_sql(inputs, props, false);
}
BuildResult refintegrity_branch(std::string_view, const Json& props, const NodeInputs& inputs,
                                const std::vector<Column>&, bool) {
  return build_refintegrity_sql(inputs, props, false);
}

// An id sent to validator_branch must also be handled in build_validator_sql, or the build ends in
// its "not yet implemented" error.
constexpr BuilderEntry kQualityBuilders[] = {
    {"xf.ai.vector_search", quality::vector_search},
    {"qa.notnull", validator_branch},
    {"qa.range", validator_branch},
    {"qa.regex", validator_branch},
    {"qa.unique", validator_branch},
    {"qa.schemavalidate", validator_branch},
    {"qa.profile", quality::profile},
    {"qa.describe", quality::describe},
    {"qa.histogram", quality::histogram},
    {"qa.standardize", quality::standardize},
    {"qa.mask", quality::mask},
    {"qa.survivor", quality::survivor},
    {"qa.matchgroup", quality::matchgroup},
    {"qa.expect", quality::expect},
    {"qa.contract", quality::contract},
    {"qa.freshness", quality::freshness},
    {"qa.outlier", outlier_branch},
    {"qa.geomvalidate", quality::geomvalidate},
    {"qa.geomrepair", quality::geomrepair},
    {"qa.geomempty", quality::geomempty},
    {"xf.surrogatekey", quality::surrogatekey},
    {"xf.sessionize", quality::sessionize},
    {"qa.sample.adv", quality::sample_adv},
    {"qa.refintegrity", refintegrity_branch},
    {"qa.profile.adv", quality::profile_adv},
    {"qa.link", quality::link},
    {"qa.block", quality::block},
    {"qa.reconcile", quality::reconcile},
    {"qa.classify", quality::classify},
    {"qa.dedupe", quality::dedupe},
    {"qa.match", quality::match},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run.
std::span<const BuilderEntry> quality_builder_table() { return kQualityBuilders; }

}  // namespace builders
}  // namespace sorbel
