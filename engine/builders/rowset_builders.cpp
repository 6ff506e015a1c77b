/*
 * Turns a node's JSON properties and its main input relation into the text of one SELECT
 * statement. Each build function resolves the input first and stops with the missing-input error
 * when there is none, then reads whatever properties it uses and quotes relation and column names
 * as identifiers. Filters take their condition from filter_condition_sql, while Python-defined
 * columns are translated one by one. No query runs here and no state is kept; failures come back
 * as text.
 */
#include "engine/builders/rowset_builders.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/pyexpr/render.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

using builders::missing_main;

using builders::join_quoted;
using builders::main_input_relation;
using builders::trim_unicode;


}  // namespace

// A plain string is returned even when it is blank, so the caller has to test for blank text
// itself. An object with a blank `sql` still goes on to `rawSql` when its mode is "raw".
std::optional<std::string> filter_predicate(const Json& predicate) {
  if (predicate.is_string()) return predicate.get<std::string>();
  if (!predicate.is_object()) return std::nullopt;
  if (auto sql = json_get_string(predicate, "sql"); sql && !trim_unicode(*sql).empty()) return sql;
  if (json_get_string(predicate, "mode") == "raw") return json_get_string(predicate, "rawSql");
  return std::nullopt;
}

// Where a translated expression stands, as its run-time errors say it.
std::string expression_place(std::string_view node_name, std::string_view what) {
  // Node "orders" and place "filter expression" give "orders: filter expression"; without a node
  // name the place stands alone, with no leading colon.
  return node_name.empty() ? std::string(what) : fmt::format("{}: {}", node_name, what);
}

std::expected<std::string, std::string> filter_condition_sql(const Json& props, std::string_view node_name) {
  const Json* p = find_prop(props, "predicate");
  std::optional<std::string> predicate;
  if (p != nullptr && p->is_object() && json_get_string(*p, "mode") == "python") {
    const Json* expr = find_prop(*p, "expr");
    // `rawSql` stands in only when `expr` is not found. An `expr` that is blank or not a string
    // leaves the text empty, so nothing is translated and the search goes on to `filterSql`.
    if (expr == nullptr) expr = find_prop(*p, "rawSql");
    std::string text = expr != nullptr && expr->is_string() ? expr->get<std::string>() : std::string();
    std::string_view trimmed = trim_unicode(text);
    if (!trimmed.empty()) {
      auto sql = translate_py_condition(trimmed, expression_place(node_name, "filter expression"));
      // A failed translation has to stop here: falling through could end at TRUE and let every row
      // pass.
      if (!sql) return std::unexpected(fmt::format("filter expression: {}", sql.error()));
      predicate = std::move(*sql);
    }
    // Translated from Python, it is one expression by construction.
    if (predicate && !trim_unicode(*predicate).empty()) return std::string(trim_unicode(*predicate));
  } else if (p != nullptr) {
    predicate = filter_predicate(*p);
  }
  // Only an absent predicate falls back to `filterSql`. A predicate that is a blank string counts
  // as present, so it skips this step and becomes TRUE below.
  if (!predicate) predicate = json_get_string(props, "filterSql");
  // This view points into `predicate`, which must stay unchanged until the condition has been
  // built.
  std::string_view where = predicate ? trim_unicode(*predicate) : std::string_view();
  if (where.empty()) return std::string("TRUE");
  // The author's SQL is one condition: in parentheses, it cannot end the statement around it.
  return expression_operand("filter predicate", where);
}

std::expected<std::string, std::string> build_filter_sql(const Json& props, const NodeInputs& inputs,
                                                         std::string_view node_name) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  auto where = filter_condition_sql(props, node_name);
  if (!where) return std::unexpected(where.error());
  // The predicate is SQL the pipeline author wrote for this node; running it is the feature.
  return fmt::format("SELECT * FROM {} WHERE {}", quote_ident(*input), *where);
}

std::expected<std::string, std::string> build_log_sql(const Json&, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  return fmt::format("SELECT * FROM {}", quote_ident(*input));
}

// Counts the rows of a change feed by kind into a single row. Three 'insert', one 'delete' and two
// 'update_postimage' rows give added 3, removed 1, updated 2, total_changes 6 and the summary "3
// added, 1 removed, 2 updated". Rows with another value or NULL in the change column are not
// counted, and an empty input gives zeros.
std::expected<std::string, std::string> build_diffsummary_sql(const Json& props,
                                                              const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  std::string column = "change_type";
  if (auto c = json_get_string(props, "changeColumn"); c && !trim_unicode(*c).empty()) column = *c;
  std::string c = quote_ident(column);
  return fmt::format(
      "SELECT added, removed, updated, (added + removed + updated) AS total_changes, "
      "added::VARCHAR || ' added, ' || removed::VARCHAR || ' removed, ' || updated::VARCHAR || "
      "' updated' AS summary FROM (SELECT COUNT(*) FILTER (WHERE {0} = 'insert') AS added, "
      "COUNT(*) FILTER (WHERE {0} = 'delete') AS removed, COUNT(*) FILTER (WHERE {0} = "
      "'update_postimage') AS updated FROM {1})",
      c, quote_ident(*input));
}

std::expected<std::string, std::string> build_project_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  auto list = prop_list_forms(props, "columns");
  // `keep` is read only when `columns` yields no list at all. A `columns` list that is present but
  // empty does not reach it and selects every column.
  if (!list) list = prop_list_forms(props, "keep");
  std::string select = list && !list->empty() ? join_quoted(*list) : "*";
  return fmt::format("SELECT {} FROM {}", select, quote_ident(*input));
}

std::expected<std::string, std::string> build_distinct_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  auto keys = prop_unicode_string_list(props, "columns");
  auto order = prop_unicode_string_list(props, "orderBy");
  if (keys.empty()) {
    // Without keys, whole rows are compared and duplicates are identical, so an order would have
    // no survivor to choose. The request is refused instead of being silently ignored.
    if (!order.empty()) {
      return std::unexpected(std::string(
          "distinct: orderBy needs the key columns to dedupe on - set 'columns', or clear orderBy"));
    }
    return fmt::format("SELECT DISTINCT * FROM {}", quote_ident(*input));
  }
  std::string k = join_quoted(keys);
  // DISTINCT ON keeps the first row of each key group, so this order decides which one survives.
  // With key id and order ts, rows (1, 5) and (1, 3) leave (1, 3). The closing * breaks ties on
  // the remaining columns, and ORDER BY ALL does the same when no order is given; without it, the
  // surviving row could change between runs.
  std::string order_clause =
      order.empty() ? std::string("ORDER BY ALL") : fmt::format("ORDER BY {}, {}, *", k, join_quoted(order));
  return fmt::format("SELECT DISTINCT ON ({}) * FROM {} {}", k, quote_ident(*input), order_clause);
}

std::expected<std::string, std::string> build_limit_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  auto n = value_as_u64(find_prop(props, "limit"));
  // `rows` counts only when `limit` gives no number: limit 5 with rows 9 is LIMIT 5. With neither,
  // the query is capped at 100 rows.
  if (!n) n = value_as_u64(find_prop(props, "rows"));
  return fmt::format("SELECT * FROM {} LIMIT {}", quote_ident(*input), n.value_or(100));
}

std::expected<std::string, std::string> build_pyexpr_sql(const Json& props, const NodeInputs& inputs,
                                                         std::string_view node_name) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error("xf.pyexpr"));
  const Json* columns = find_prop(props, "columns");
  if (columns == nullptr || !columns->is_array() || columns->empty())
    return std::unexpected(std::string("Python Expression needs at least one output column"));

  // Both lists grow by one entry per column: `names` holds string literals for the name test that
  // drops replaced input columns, `items` holds the translated expressions with their quoted
  // aliases. For input columns a and b and a new definition of a, the inner query passes b and the
  // marker and then appends a, so the result is b, a: a replaced column moves to the end.
  std::vector<std::string> names, items;
  for (const auto& entry : *columns) {
    auto name = json_get_string(entry, "name");
    if (!name || trim_unicode(*name).empty())
      return std::unexpected(std::string("Python Expression: every column needs a name"));
    auto expr = json_get_string(entry, "expr");
    // `expression` is read only when `expr` gives no string; a blank `expr` is reported as missing
    // and not replaced by it.
    if (!expr) expr = json_get_string(entry, "expression");
    if (!expr || trim_unicode(*expr).empty())
      return std::unexpected(fmt::format("Python Expression: column '{}' has no expression", *name));
    auto sql = translate_py_expr(*expr, expression_place(node_name, fmt::format("Python Expression for column '{}'", *name)));
    if (!sql)
      return std::unexpected(fmt::format("Python Expression for column '{}': {}", *name, sql.error()));
    names.push_back(sql_string_literal(*name));
    items.push_back(fmt::format("{} AS {}", *sql, quote_ident(*name)));
  }
  // The marker column keeps the column selection non-empty when every input column is
  // redefined; the outer query drops it again.
  return fmt::format(
      "SELECT * EXCLUDE ({0}) FROM (SELECT COLUMNS(lambda c: c NOT IN ({1})), {2} FROM (SELECT *, "
      "TRUE AS {0} FROM {3}))",
      "__sorbel_pyexpr_pad", fmt::join(names, ", "), fmt::join(items, ", "), quote_ident(*input));
}

}  // namespace sorbel
