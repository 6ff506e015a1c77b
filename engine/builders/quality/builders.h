#pragma once
// Quality checks whose SQL the node compiler also needs for a node's reject output, and the
// rule vocabulary that the expectation scorecard and the data contract share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

// qa.notnull, qa.schemavalidate, qa.range, qa.regex and qa.unique. With `reject` false the
// main-output SELECT (the passing rows, or all rows, or a run-time failure, as `onFail` says);
// with `reject` true the failing rows with exactly the input's columns and no gate. Another id
// gives "Validator '{}' is not yet implemented".
std::expected<std::string, std::string> build_validator_sql(const NodeInputs& inputs, const Json& props,
                                                            std::string_view component_id, bool reject);

// The main output of a check with a pass side and a reject side, as `onFail` decides: "warn"
// reads every row of `input_relation` (unquoted), "fail" raises "{id}: {n} row(s) failed the check
// on column "c" and On failure is set to fail" when `reject_select` has a row, anything else is `pass_select`.
std::string on_fail_gate(std::string_view component_id, const Json& props, std::string_view input_relation,
                         std::string_view pass_select, std::string_view reject_select);

// Rows of `quoted_input` whose row number (`row_number_expr`) compares with 1 by `comparator`
// ("=" keeps the first row of each group, ">" the later ones); the number column is dropped.
std::string dedupe_by_row_number(std::string_view row_number_expr, std::string_view quoted_input,
                                 std::string_view comparator);

// qa.outlier by the interquartile range or the z-score: pass form through on_fail_gate, or with
// `reject` true the outlying rows, in both cases with exactly the input's columns.
std::expected<std::string, std::string> build_outlier_sql(const NodeInputs& inputs, const Json& props,
                                                          bool reject);

// "SELECT * EXCLUDE (stats) FROM (SELECT *, windows FROM input) WHERE fn((predicate), TRUE)";
// `function_word` is "COALESCE" (pass side) or "NOT COALESCE" (reject side), so a NULL
// predicate passes. `input_relation` is unquoted.
std::string window_check_select(std::string_view input_relation, std::string_view stat_columns,
                                std::string_view window_columns, std::string_view predicate,
                                std::string_view function_word);

// qa.refintegrity: main rows whose key exists in the lookup input, or with `reject` true the
// orphans. Every main row lands in exactly one of the two.
std::expected<std::string, std::string> build_refintegrity_sql(const NodeInputs& inputs, const Json& props,
                                                               bool reject);

// One rule of an expectation list or a data contract.
struct QualityRule {
  std::string column;  // as written; users trim it
  std::string check;   // trimmed, never empty
  JsonValue args;      // null when the rule has none
};

// The rules of the `rules` property: its list form, or else its key/value form.
std::vector<QualityRule> read_quality_rules(const Json& props);

// The label a rule shows in reports and failure messages, such as "not_null(id)".
std::string quality_rule_label(std::string_view column, std::string_view check, const Json& args);

// The predicate a passing row satisfies, for every check but "unique"; `quoted_column` is
// already quoted. Errors are texts for the pipeline author.
std::expected<std::string, std::string> quality_rule_predicate(std::string_view quoted_column,
                                                               std::string_view check, const Json& args);

// One "expr AS column" item of qa.mask's REPLACE list; `column` is the trimmed, unquoted name.
std::expected<std::string, std::string> mask_column_expr(std::string_view column, std::string_view mode,
                                                         const std::optional<std::string>& salt,
                                                         std::int64_t show_last,
                                                         const std::optional<std::string>& value);

}  // namespace sorbel
