// Date and time, JSON and array operations.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/columns/builders.h"
#include "engine/builders/columns/internal.h"
#include "engine/builders/relational/helpers.h"
#include "engine/base/text.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

namespace {

using builders::build_error;
using builders::BuildResult;
using builders::main_input_relation;

// ---- dates and times ----

BuildResult time_bin(std::string_view id, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  // Like the other builders here, this one returns an error text rather than SQL when no input
  // relation is wired in, so the code below can dereference the optional freely.
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("Time Bin needs a timestamp column");
  std::string unit = spelled_as(select_spelling("xf.dt.bin", "unit"), json_get_string(props, "unit").value_or("minute"));
  // Seconds per unit. The value starts at 60 and only the words tested below change it, so minutes
  // need no branch and a word outside these groups is also binned in minutes.
  std::int64_t per_unit = 60;
  if (unit == "second" || unit == "seconds") per_unit = 1;
  else if (unit == "hour" || unit == "hours") per_unit = 3600;
  else if (unit == "day" || unit == "days") per_unit = 86400;
  auto count = value_as_i64(find_prop(props, "count"));
  // A missing count, or one below 1, becomes 5. That keeps the width at 1 or more, which matters
  // because the generated SQL uses it as the right side of a modulo.
  std::int64_t n = count && *count >= 1 ? *count : 5;
  std::int64_t width = 0;
  // A huge count would wrap the bin width around and bin every value wrongly.
  if (__builtin_mul_overflow(per_unit, n, &width))
    return build_error(fmt::format("Time Bin: count {} is too large for the unit {}", n, unit));
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + "_bin");
  // The timestamp moves back by its distance past the bin start. With 5 minutes the width is 300,
  // so epoch second 1000 has remainder 100 and lands on 900. SQL's remainder takes the sign of the
  // left operand, hence the second modulo: epoch -100 gives -100, then 200 after adding 300, and
  // lands on -300, the bin start below it instead of the one above.
  return fmt::format(
      "SELECT *, CAST({0} AS TIMESTAMP) - (INTERVAL '1 second' * (((CAST(epoch(CAST({0} AS TIMESTAMP)) AS BIGINT) "
      "% {1}) + {1}) % {1})) AS {2} FROM {3}",
      quote_ident(*column), width, quote_ident(output), quote_ident(*input));
}

// Serves five operations that differ only in one SQL expression: the id picks the expression, and
// the shared tail adds it to the input. The last branch takes whatever id is left, so a new id
// registered for this function needs its own test before it, or it will be built as a timezone
// conversion.
BuildResult date_op(std::string_view id, const Json& props, const NodeInputs& inputs,
                    const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  std::string format = json_get_string(props, "format").value_or("%Y-%m-%d");
  std::string unit = json_get_string(props, "unit").value_or("day");
  std::string c = quote_ident(*column);
  std::string expr;
  if (id == "xf.dt.parse") {
    // The cast to VARCHAR lets a column that is not text go through the parser too. The try_ form
    // yields NULL for text that does not match the format, where plain strptime would stop the
    // whole query.
    expr = fmt::format("try_strptime(CAST({} AS VARCHAR), '{}')", c, escape_sql_literal(format));
  } else if (id == "xf.dt.format") {
    expr = fmt::format("strftime({}, '{}')", c, escape_sql_literal(format));
  } else if (id == "xf.dt.extract") {
    // date_part returns a number while date_trunc below keeps a date or timestamp: for 15 March
    // and the unit month, this gives 3 and truncation gives 1 March.
    expr = fmt::format("date_part('{}', {})", escape_sql_literal(unit), c);
  } else if (id == "xf.dt.trunc") {
    expr = fmt::format("date_trunc('{}', {})", escape_sql_literal(unit), c);
  } else {  // xf.dt.tz
    auto zone = prop_non_empty_text(props, "timezone");
    if (!zone) return build_error("Timezone convert needs a timezone");
    // The direction depends on the column's type. DuckDB reads a plain TIMESTAMP as local time in
    // the zone and returns a zoned value; a TIMESTAMP WITH TIME ZONE becomes the plain local time
    // there.
    expr = fmt::format("{} AT TIME ZONE '{}'", c, escape_sql_literal(*zone));
  }
  return select_with_added_column(*input, *column, expr, json_get_string(props, "outputColumn"));
}

BuildResult date_add(std::string_view id, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  // A negative amount moves backwards, and a missing one counts as 1.
  std::int64_t amount = value_as_i64(find_prop(props, "amount")).value_or(1);
  std::string unit = spelled_as(select_spelling("xf.dt.add", "unit"), json_get_string(props, "unit").value_or("day"));
  // An interval keyword cannot be written as a quoted literal, so the unit is matched against this
  // table and only the right-hand words reach the SQL. The text from the properties is never
  // pasted in.
  static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {
      {"year", "YEAR"},     {"years", "YEAR"},     {"quarter", "QUARTER"}, {"quarters", "QUARTER"},
      {"month", "MONTH"},   {"months", "MONTH"},   {"week", "WEEK"},       {"weeks", "WEEK"},
      {"hour", "HOUR"},     {"hours", "HOUR"},     {"minute", "MINUTE"},   {"minutes", "MINUTE"},
      {"second", "SECOND"}, {"seconds", "SECOND"},
  };
  // DAY doubles as the entry for "day" and "days", which the table leaves out, and as the result
  // for a word it does not hold.
  std::string_view keyword = "DAY";
  for (const auto& [word, k] : kUnits)
    if (unit == word) keyword = k;
  // Multiplying a one-unit interval keeps the sign and size of the amount outside the interval
  // syntax: -2 with "months" becomes + (-2 * INTERVAL 1 MONTH).
  std::string expr = fmt::format("{} + ({} * INTERVAL 1 {})", quote_ident(*column), amount, keyword);
  return select_with_added_column(*input, *column, expr, json_get_string(props, "outputColumn"));
}

BuildResult date_diff(std::string_view id, const Json& props, const NodeInputs& inputs,
                      const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto start = prop_non_empty_text(props, "startColumn");
  if (!start) return build_error("Date diff needs a start column");
  auto end = prop_non_empty_text(props, "endColumn");
  if (!end) return build_error("Date diff needs an end column");
  std::string unit = json_get_string(props, "unit").value_or("day");
  std::string output = prop_non_empty_text_or(props, "outputColumn", "date_diff");
  // DuckDB counts the unit boundaries crossed from start to end, not full units elapsed: 23:00 to
  // 01:00 the next day is 1 day. The result is negative when the end comes before the start.
  return fmt::format("SELECT *, date_diff('{}', {}, {}) AS {} FROM {}", escape_sql_literal(unit),
                     quote_ident(*start), quote_ident(*end), quote_ident(output), quote_ident(*input));
}

BuildResult date_now(std::string_view id, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  std::string output = prop_non_empty_text_or(props, "outputColumn", "loaded_at");
  // current_timestamp is fixed for the transaction, so the rows of one run share a single value.
  // The cast drops the time zone from its type.
  return fmt::format("SELECT *, CAST(current_timestamp AS TIMESTAMP) AS {} FROM {}", quote_ident(output),
                     quote_ident(*input));
}

BuildResult date_epoch(std::string_view id, const Json& props, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("Epoch needs a column");
  // Only the exact word "from" turns seconds into a timestamp; a missing mode or another word
  // takes the opposite direction. The flag also picks the default column suffix, so the two stay
  // in step.
  bool from = json_get_string(props, "mode") == "from";
  std::string c = quote_ident(*column);
  // Adding seconds to a plain 1970 TIMESTAMP keeps the session time zone out of the result: 86400
  // gives midnight on 2 January 1970.
  std::string expr =
      from ? fmt::format("(TIMESTAMP '1970-01-01 00:00:00' + INTERVAL '1 second' * CAST({} AS BIGINT))", c)
           : fmt::format("epoch(CAST({} AS TIMESTAMP))", c);
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + (from ? "_timestamp" : "_epoch"));
  return fmt::format("SELECT *, {} AS {} FROM {}", expr, quote_ident(output), quote_ident(*input));
}

// ---- JSON ----

BuildResult json_op(std::string_view id, const Json& props, const NodeInputs& inputs,
                    const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  std::string c = quote_ident(*column);
  std::string expr;
  if (id == "xf.json.parse") {
    // This is a plain CAST, so text that is not valid JSON fails the query instead of turning into
    // NULL.
    expr = fmt::format("CAST({} AS JSON)", c);
  } else if (id == "xf.json.stringify") {
    expr = fmt::format("CAST({} AS VARCHAR)", c);
  } else {  // xf.json.path
    // The path is required in this branch alone, and the check sits here so that parse and
    // stringify work without one.
    auto path = prop_non_empty_text(props, "path");
    if (!path) return build_error("JSONPath extract needs a path");
    expr = fmt::format("json_extract({}, '{}')", c, escape_sql_literal(*path));
  }
  return select_with_added_column(*input, *column, expr, json_get_string(props, "outputColumn"));
}

BuildResult json_flatten(std::string_view id, const Json& props, const NodeInputs& inputs,
                         const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  std::string c = quote_ident(*column), options = unnest_options(props);
  // DuckDB resolves `"s".*` to a table before a column (and names fold case), so a struct
  // column named like its input relation would expand the whole input row; the input is
  // read under another name then, which leaves the column the only match.
  std::string from = quote_ident(*input);
  if (iequals_ascii(*column, *input)) from += " AS __sorbel_in";
  // The two forms order their output differently: unnest puts the expanded fields before the
  // remaining columns, the star form puts them after. Both exclude the original struct column.
  if (!options.empty())
    return fmt::format("SELECT unnest({}{}), * EXCLUDE ({}) FROM {}", c, options, c, from);
  return fmt::format("SELECT * EXCLUDE ({}), {}.* FROM {}", c, c, from);
}

BuildResult json_merge(std::string_view id, const Json& props, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  auto second = prop_non_empty_text(props, "secondColumn");
  if (!second) return build_error("Merge needs a second column");
  std::string output = prop_non_empty_text_or(props, "outputColumn", "merged");
  // The merge follows JSON Merge Patch, so the order of the arguments matters: the second column
  // wins, and a null in it removes the key. {"a":1,"b":2} patched with {"b":null,"c":3} gives
  // {"a":1,"c":3}.
  return fmt::format("SELECT *, json_merge_patch(CAST({} AS JSON), CAST({} AS JSON)) AS {} FROM {}",
                     quote_ident(*column), quote_ident(*second), quote_ident(output), quote_ident(*input));
}

BuildResult json_array_agg(std::string_view id, const Json& props, const NodeInputs& inputs,
                           const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("JSON Array Agg needs a column");
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + "_array");
  std::string c = quote_ident(*column);
  // Without the ORDER BY inside list, the element order would depend on how DuckDB scheduled the
  // rows. Ordering by the value itself makes it repeatable.
  std::string item = fmt::format("to_json(list({} ORDER BY {})) AS {}", c, c, quote_ident(output));
  auto groups = prop_list_forms(props, "groupBy");
  // Grouped output holds the group columns and the array, nothing else from the input. With no
  // group columns the whole input folds into one row, which exists even for an empty input and
  // then holds NULL.
  if (groups && !groups->empty()) {
    std::string g = builders::join_quoted(*groups);
    return fmt::format("SELECT {}, {} FROM {} GROUP BY {}", g, item, quote_ident(*input), g);
  }
  return fmt::format("SELECT {} FROM {}", item, quote_ident(*input));
}

// ---- arrays ----

BuildResult array_op(std::string_view id, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  std::string c = quote_ident(*column), rel = quote_ident(*input);
  if (id == "xf.arr.explode") {
    std::string options = unnest_options(props);
    // A recursive unnest names its own columns, so only the plain form takes the alias.
    std::string alias = options.empty() ? fmt::format(" AS {}", c) : std::string();
    // unnest emits no row for a NULL or empty list, which would drop the rest of that input row.
    // Swapping in [NULL] keeps it: id 7 with [] comes out as one row with id 7 and NULL, while id
    // 8 with [1, 2] comes out as two rows.
    return fmt::format(
        "SELECT unnest(CASE WHEN {0} IS NULL OR length({0}) = 0 THEN [NULL] ELSE {0} END{1}){2}, * EXCLUDE ({0}) "
        "FROM {3}",
        c, options, alias, rel);
  }
  std::string expr;
  if (id == "xf.arr.element") {
    // DuckDB lists count from 1, so the default takes the first element. A negative index counts
    // from the end, and one past the end gives NULL rather than an error.
    std::int64_t index = value_as_i64(find_prop(props, "index")).value_or(1);
    expr = fmt::format("{}[{}]", c, index);
  } else {  // xf.arr.distinct
    // list_distinct also removes NULL elements and does not promise to keep the original order.
    expr = fmt::format("list_distinct({})", c);
  }
  return select_with_added_column(*input, *column, expr, json_get_string(props, "outputColumn"));
}

BuildResult array_collect(std::string_view id, const Json& props, const NodeInputs& inputs,
                          const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto value = json_get_string(props, "valueColumn");
  // The fallback applies only when valueColumn yields no text at all. An empty valueColumn does
  // not reach for "column"; the next check refuses it.
  if (!value) value = json_get_string(props, "column");
  if (!value || value->empty()) return build_error("Collect needs a value column");
  std::string output = prop_non_empty_text_or(props, "outputColumn", "items");
  std::string v = quote_ident(*value);
  auto groups = prop_unicode_string_list(props, "groupBy");
  if (!groups.empty()) {
    std::string g = builders::join_quoted(groups);
    return fmt::format("SELECT {}, list({} ORDER BY {}) AS {} FROM {} GROUP BY {}", g, v, v, quote_ident(output),
                       quote_ident(*input), g);
  }
  return fmt::format("SELECT list({} ORDER BY {}) AS {} FROM {}", v, v, quote_ident(output), quote_ident(*input));
}

BuildResult array_contains(std::string_view id, const Json& props, const NodeInputs& inputs,
                           const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  std::string raw = json_get_string(props, "value").value_or("");
  std::string_view trimmed = builders::trim_unicode(raw);
  auto number = builders::parse_float_text(trimmed);
  // A number goes in unquoted so that it is compared as a number: " 42 " becomes 42. Other text is
  // quoted untrimmed, since its spaces may be part of the value. Words such as nan or inf can
  // parse as floats but would read as column names in SQL, so the finite test sends them to the
  // quoted form.
  std::string literal = number && std::isfinite(*number) ? std::string(trimmed) : sql_string_literal(raw);
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + "_contains");
  // list_contains gives NULL for a NULL list; COALESCE turns that into FALSE, so the new column is
  // always a plain yes or no.
  return fmt::format("SELECT *, COALESCE(list_contains({}, {}), FALSE) AS {} FROM {}", quote_ident(*column),
                     literal, quote_ident(output), quote_ident(*input));
}

// Maps operation ids to builder functions. Where several ids share a function, it branches on the
// id it receives and treats the last case as the default, so an entry added here for date_op,
// json_op or array_op needs a matching branch there.
constexpr builders::BuilderEntry kStructuredBuilders[] = {
    {"xf.dt.bin", time_bin},
    {"xf.dt.parse", date_op},
    {"xf.dt.format", date_op},
    {"xf.dt.extract", date_op},
    {"xf.dt.trunc", date_op},
    {"xf.dt.tz", date_op},
    {"xf.dt.add", date_add},
    {"xf.dt.diff", date_diff},
    {"xf.dt.now", date_now},
    {"xf.dt.epoch", date_epoch},
    {"xf.json.parse", json_op},
    {"xf.json.stringify", json_op},
    {"xf.json.path", json_op},
    {"xf.json.flatten", json_flatten},
    {"xf.json.merge", json_merge},
    {"xf.json.array_agg", json_array_agg},
    {"xf.arr.element", array_op},
    {"xf.arr.distinct", array_op},
    {"xf.arr.explode", array_op},
    {"xf.arr.collect", array_collect},
    {"xf.arr.contains", array_contains},
};

}  // namespace

// The text begins with a comma because callers paste it straight after unnest's first argument. An
// empty result also tells json_flatten and array_op to write their plain form. keepParentNames has
// no effect unless recursive is set.
std::string unnest_options(const Json& props) {
  if (!prop_bool(props, "recursive", false)) return {};
  if (prop_bool(props, "keepParentNames", false))
    return ", recursive := true, keep_parent_names := true";
  return ", recursive := true";
}

namespace builders {
// The span points into a constexpr array with static storage, so it stays valid for the whole run
// and nothing is copied.
std::span<const BuilderEntry> structured_builder_table() { return kStructuredBuilders; }
}  // namespace builders

}  // namespace sorbel
