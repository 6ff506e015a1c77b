#include "engine/builders/pivot_builders.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

using builders::fail;

using builders::is_plain_identifier;
using builders::main_input_relation;


}  // namespace

std::expected<std::string, std::string> build_pivot_sql(const Json& props, const NodeInputs& inputs) {
  auto main = main_input_relation(inputs);
  if (!main) return fail("pivot: missing main input");
  auto pivot = prop_non_empty_text(props, "pivotColumn");
  if (!pivot) return fail("Pivot needs a pivot column");
  auto value = prop_non_empty_text(props, "valueColumn");
  if (!value) return fail("Pivot needs a value column");
  std::string aggregation = prop_non_empty_text(props, "aggregation").value_or("sum");
  // The aggregate is written as a bare function name; anything else would be SQL of its own.
  if (!is_plain_identifier(aggregation)) {
    return fail(fmt::format(
        "xf.pivot: aggregation '{}' is not an aggregate function name - use letters, digits and "
        "underscores only (for example sum, avg, first)",
        aggregation));
  }
  std::string sql = fmt::format("PIVOT (SELECT * FROM {}) ON {} USING {}({})", quote_ident(*main),
                                quote_ident(*pivot), aggregation, quote_ident(*value));
  auto group_by = prop_unicode_string_list(props, "groupBy");
  if (!group_by.empty()) sql += fmt::format(" GROUP BY {}", builders::join_quoted(group_by));
  return sql;
}

std::expected<std::string, std::string> build_unpivot_sql(const Json& props, const NodeInputs& inputs) {
  auto main = main_input_relation(inputs);
  if (!main) return fail(missing_input_error("xf.unpivot"));
  auto columns = prop_unicode_string_list(props, "columns");
  if (columns.empty()) return fail("Unpivot needs the columns to unpivot");
  std::string name = prop_non_empty_text(props, "nameColumn").value_or("name");
  std::string value = prop_non_empty_text(props, "valueColumn").value_or("value");
  // UNPIVOT needs one common type for the columns it stacks, and a text column beside a number
  // has none; like transpose, the stacked columns are read as text first. A column listed twice
  // is cast once: REPLACE refuses a name it already has (names fold ASCII case).
  std::vector<std::string> casts;
  std::set<std::string> cast_names;
  for (const auto& c : columns)
    if (cast_names.insert(ascii_lower(c)).second)
      casts.push_back(fmt::format("CAST({0} AS VARCHAR) AS {0}", quote_ident(c)));
  return fmt::format("SELECT * FROM (SELECT * REPLACE ({}) FROM {}) UNPIVOT INCLUDE NULLS ({} FOR {} IN ({}))",
                     fmt::join(casts, ", "), quote_ident(*main), quote_ident(value), quote_ident(name),
                     builders::join_quoted(columns));
}

std::expected<std::string, std::string> build_zip_sql(const Json& props, const NodeInputs& inputs) {
  auto main = main_input_relation(inputs);
  if (!main) return fail(missing_input_error("xf.zip"));
  auto headings = prop_non_empty_text(props, "headingsColumn");
  if (!headings) return fail("Zip needs a headings column (a list of column names)");
  auto values = prop_non_empty_text(props, "valuesColumn");
  if (!values) return fail("Zip needs a values column (a list of row arrays)");
  return fmt::format(
      "SELECT * EXCLUDE (__sorbel_rid) FROM (PIVOT (SELECT __sorbel_ex.__sorbel_rid, "
      "__sorbel_ex.__sorbel_h[__sorbel_i] AS __sorbel_key, __sorbel_ex.__sorbel_v[__sorbel_i] AS "
      "__sorbel_val FROM (SELECT row_number() OVER () AS __sorbel_rid, {} AS __sorbel_h, __sorbel_rv "
      "AS __sorbel_v FROM {}, UNNEST({}) AS __sorbel_t(__sorbel_rv)) __sorbel_ex, "
      "UNNEST(range(1, len(__sorbel_ex.__sorbel_h) + 1)) AS __sorbel_g(__sorbel_i)) ON __sorbel_key "
      "USING first(__sorbel_val) GROUP BY __sorbel_rid ORDER BY __sorbel_rid)",
      quote_ident(*headings), quote_ident(*main), quote_ident(*values));
}

std::expected<std::string, std::string> build_transpose_sql(const Json&, const NodeInputs& inputs) {
  auto main = main_input_relation(inputs);
  if (!main) return fail(missing_input_error("xf.transpose"));
  // UNPIVOT needs one common type for all the columns it stacks, and a text column beside a
  // number has none; every value is read as text first so that any table transposes.
  return fmt::format(
      "SELECT * FROM (PIVOT (FROM (SELECT CAST(COLUMNS(*) AS VARCHAR), 'r' || CAST(ROW_NUMBER() "
      "OVER () AS VARCHAR) AS _row FROM {}) UNPIVOT INCLUDE NULLS (val FOR colname IN (COLUMNS(* "
      "EXCLUDE _row)))) ON _row USING first(val) GROUP BY colname)",
      quote_ident(*main));
}

std::expected<std::string, std::string> build_denorm_sql(const Json& props, const NodeInputs& inputs) {
  auto main = main_input_relation(inputs);
  if (!main) return fail(missing_input_error("xf.denorm"));
  auto group_by = prop_unicode_string_list(props, "groupBy");
  if (group_by.empty()) return fail("Denormalize needs group-by columns");
  auto columns = prop_unicode_string_list(props, "aggregateColumns");
  if (columns.empty()) return fail("Denormalize needs columns to aggregate");
  std::string separator = json_get_string(props, "separator").value_or(", ");
  std::string groups = builders::join_quoted(group_by);
  std::string order = builders::join_quoted(columns);
  std::vector<std::string> aggregates;
  for (const auto& c : columns) {
    std::string q = quote_ident(c);
    aggregates.push_back(fmt::format("string_agg(CAST({} AS VARCHAR), {} ORDER BY {}) AS {}", q,
                                     sql_string_literal(separator), order, q));
  }
  return fmt::format("SELECT {}, {} FROM {} GROUP BY {}", groups, fmt::join(aggregates, ", "),
                     quote_ident(*main), groups);
}

std::expected<std::string, std::string> build_norm_sql(const Json& props, const NodeInputs& inputs) {
  auto main = main_input_relation(inputs);
  if (!main) return fail(missing_input_error("xf.norm"));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return fail("Normalize needs a column to split");
  std::string c = quote_ident(*column);
  std::string separator = json_get_string(props, "separator").value_or(",");
  // A NULL (or an empty list) becomes one NULL element, so its row is kept rather than dropped.
  std::string elements =
      separator.empty()
          ? fmt::format("unnest(CASE WHEN {0} IS NULL OR length({0}) = 0 THEN [NULL] ELSE {0} END)", c)
          : fmt::format("unnest(CASE WHEN {0} IS NULL THEN [NULL] ELSE string_split(CAST({0} AS VARCHAR), {1}) END)",
                        c, sql_string_literal(separator));
  return fmt::format("SELECT * EXCLUDE ({}), {} AS {} FROM {}", c, elements, c, quote_ident(*main));
}

}  // namespace sorbel
