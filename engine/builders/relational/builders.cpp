// Sorting, set operations, grouping, window aggregates, ranking, fills, row limits, SQL code
// nodes and the pass-through control steps. Casts, added columns, renames and drops live in
// columns.cpp.

#include "engine/builders/relational/builders.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_groups.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

using builders::fail;
using builders::missing_main;

using builders::is_plain_identifier;
using builders::join_quoted;
using builders::main_input_relation;
using builders::trim_unicode;


// "PARTITION BY a, b " (with its trailing blank) or nothing.
std::string partition_prefix(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  return fmt::format("PARTITION BY {} ", join_quoted(names));
}

// An absent list and an empty one look the same to the callers, which then leave out PARTITION BY
// or GROUP BY.
std::vector<std::string> string_array_or_empty(const Json& props, std::string_view key) {
  return prop_list_forms(props, key).value_or(std::vector<std::string>{});
}

// An aggregate name is written into SQL unquoted (DuckDB resolves it as a function), so it
// must not carry anything but a name.
std::optional<std::string> check_function_name(std::string_view component_id,
                                               std::string_view property, std::string_view name) {
  // nullopt means the name is accepted; a value is the complete error text, which callers hand to
  // fail.
  if (is_plain_identifier(name)) return std::nullopt;
  return fmt::format(
      "{}: the {} '{}' is not a plain function name (letters, digits and _ only)", component_id,
      property, name);
}

}  // namespace

// ---- Sorting ---------------------------------------------------------------------------------

std::optional<SortKey> parse_sort_key(std::string_view text) {
  // The text is read from its end: first the nulls placement, then the direction, and whatever is
  // left is the column. "order date desc nulls last" gives the column "order date", desc and Last.
  // A blank text gives nullopt, which build_sort drops in comma-separated text but rejects in a
  // list.
  auto words = builders::split_words(text);
  if (words.empty()) return std::nullopt;
  SortKey key;
  // Three words are required so that at least one is left for the column: "nulls first" alone is
  // read as a column of that name.
  if (words.size() >= 3 && ascii_lower(words[words.size() - 2]) == "nulls") {
    std::string last = ascii_lower(words.back());
    if (last == "first" || last == "last") {
      key.nulls = last == "last" ? NullsPlacement::Last : NullsPlacement::First;
      words.resize(words.size() - 2);
    }
  }
  // The same guard for the direction: the single word "desc" is a column, not a direction without
  // one.
  if (words.size() > 1) {
    std::string last = ascii_lower(words.back());
    if (last == "asc" || last == "desc") {
      key.direction = last;
      words.pop_back();
    }
  }
  // The remaining words are joined with one blank each, so a column name of several words needs no
  // quotes in the text.
  key.column = fmt::format("{}", fmt::join(words, " "));
  return key;
}

// Any direction other than "desc", in whatever case, sorts ascending, including a misspelled one.
// Unspecified writes no NULLS clause and leaves the placement to DuckDB's default.
std::string sort_key_sql(std::string_view column, const std::optional<std::string>& direction,
                         NullsPlacement nulls) {
  std::string dir = ascii_lower(trim_unicode(direction.value_or("asc")));
  std::string_view placement = nulls == NullsPlacement::Last    ? " NULLS LAST"
                               : nulls == NullsPlacement::First ? " NULLS FIRST"
                                                                : "";
  return fmt::format("{} {}{}", quote_ident(trim_unicode(column)), dir == "desc" ? "DESC" : "ASC",
                     placement);
}

BuilderResult build_sort(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  std::vector<std::string> keys;
  auto add_text_key = [&](std::string_view text) {
    if (auto key = parse_sort_key(text)) keys.push_back(sort_key_sql(key->column, key->direction, key->nulls));
  };
  const Json* order = find_prop(props, "orderBy");
  // Keys in one text, separated by commas ("a desc, b"); blank pieces are dropped. A text that
  // opens as JSON is the list's own text, read as the list.
  const std::string_view opening =
      order != nullptr && order->is_string() ? trim_unicode(order->get_ref<const std::string&>()) : std::string_view();
  // "a desc, b" takes this path and gives two keys. Each comma splits, so a column whose name
  // contains one has to be given through the list form.
  if (order != nullptr && order->is_string() && !opening.starts_with('[') && !opening.starts_with('{')) {
    std::string_view text = order->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      add_text_key(text.substr(start, comma - start));
      start = comma + 1;
    }
  } else {
    // The list of keys, or the text of one the form stores: every entry sorts or the build
    // fails, since a key passed over gives another order.
    auto listed = prop_json_list_forms(props, "orderBy");
    if (!listed) return fail(fmt::format("Sort: {}", listed.error()));
    // *listed is empty when the property holds no list; the loop then does not run and the
    // sortColumn fallback below gets its turn.
    for (std::size_t i = 0; *listed && i < (*listed)->size(); ++i) {
      const Json& item = (**listed)[i];
      std::optional<std::string> column;
      if (item.is_string()) {
        // A string entry uses the same grammar as the comma-separated text. A blank one yields no
        // key, leaves column unset and so reaches the error below.
        if (auto key = parse_sort_key(item.get_ref<const std::string&>())) {
          keys.push_back(sort_key_sql(key->column, key->direction, key->nulls));
          continue;
        }
      } else if (item.is_object()) {
        column = json_get_string(item, "column");
      }
      if (!column || trim_unicode(*column).empty())
        return fail(fmt::format("Sort: {}", list_entry_error("orderBy", i, "names no column (give a column name, or "
                                                                           "an object with \"column\")")));
      // For an object entry, nullsLast counts only as a real boolean; true gives NULLS LAST, false
      // NULLS FIRST, and anything else leaves the placement unspecified.
      NullsPlacement nulls = NullsPlacement::Unspecified;
      if (const Json* n = find_prop(item, "nullsLast"); n != nullptr && n->is_boolean())
        nulls = n->get<bool>() ? NullsPlacement::Last : NullsPlacement::First;
      keys.push_back(sort_key_sql(*column, json_get_string(item, "direction"), nulls));
    }
  }
  // The single-column properties are read only when orderBy gave no key. Their default differs
  // from the list form: without nullsLast, NULLs go last explicitly.
  if (keys.empty()) {
    if (auto column = prop_non_empty_text(props, "sortColumn")) {
      NullsPlacement nulls = NullsPlacement::Last;
      if (const Json* n = find_prop(props, "nullsLast"); n != nullptr && n->is_boolean())
        nulls = n->get<bool>() ? NullsPlacement::Last : NullsPlacement::First;
      keys.push_back(sort_key_sql(*column, json_get_string(props, "direction"), nulls));
    }
  }
  // No key at all is not an error; the input passes through without an ORDER BY.
  if (keys.empty()) return fmt::format("SELECT * FROM {}", quote_ident(*input));
  return fmt::format("SELECT * FROM {} ORDER BY {}", quote_ident(*input), fmt::join(keys, ", "));
}

// ---- Set operations --------------------------------------------------------------------------

bool match_by_position(const Json& props) {
  // Matching by name is the default; only the text "position", in any case and with blanks around
  // it, switches to matching by position.
  auto mode = json_get_string(props, "matchBy");
  return mode && ascii_lower(trim_unicode(*mode)) == "position";
}

BuilderResult build_union_sql(const NodeInputs& inputs, bool distinct, const Json& props) {
  auto relations = builders::main_input_relations(inputs);
  if (relations.empty()) return fail("Union needs at least one input");
  bool by_position = match_by_position(props);
  // BY NAME lines columns up by their names and fills a column that one input lacks with NULL; the
  // positional forms need the same number of columns in each input. Without ALL, duplicate rows
  // are removed, including those within one input.
  std::string_view separator = distinct ? (by_position ? " UNION " : " UNION BY NAME ")
                                        : (by_position ? " UNION ALL " : " UNION ALL BY NAME ");
  std::vector<std::string> pieces;
  // With a single input there is nothing to join, so the separator does not appear and the result
  // is a plain SELECT; for a distinct union this means that its duplicates stay.
  for (const auto& r : relations) pieces.push_back(fmt::format("SELECT * FROM {}", quote_ident(r)));
  return fmt::format("{}", fmt::join(pieces, separator));
}

BuilderResult build_set_op_sql(const NodeInputs& inputs, std::string_view keyword,
                               const Json& props) {
  auto relations = builders::main_input_relations(inputs);
  if (relations.size() < 2) return fail(fmt::format("{} needs two inputs", keyword));
  bool by_position = match_by_position(props);
  const std::string first = quote_ident(relations.front());
  std::vector<std::string> pieces;
  // The first input sets the column order and needs no wrapping. If it has (a, b) and a later one
  // (b, a), the wrapper returns the later one as (a, b). A column missing from the later input
  // becomes NULL; an extra one is appended, so the column counts differ and DuckDB rejects the
  // query.
  for (std::size_t i = 0; i < relations.size(); ++i) {
    if (by_position || i == 0) {
      pieces.push_back(fmt::format("SELECT * FROM {}", quote_ident(relations[i])));
    } else {
      // An empty UNION ALL BY NAME with the first input lays the later input's columns out in
      // the first input's order, so the positional INTERSECT/EXCEPT then matches by name.
      pieces.push_back(fmt::format(
          "SELECT * FROM (SELECT * FROM {} WHERE false UNION ALL BY NAME SELECT * FROM {})", first,
          quote_ident(relations[i])));
    }
  }
  // The operators apply from left to right, so with three inputs EXCEPT keeps the rows of the
  // first that are in neither of the others. Both operators also remove duplicates from the
  // result.
  return fmt::format("{}", fmt::join(pieces, fmt::format(" {} ", keyword)));
}

// ---- Grouping and aggregation ----------------------------------------------------------------

BuilderResult build_aggregate_sql(std::string_view component_id, const Json& props,
                                  const NodeInputs& inputs, GroupingMode mode) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  // groupBy is read only when groupKeys gives no list; the two are never combined.
  auto keys = prop_list_forms(props, "groupKeys");
  if (!keys) keys = prop_list_forms(props, "groupBy");
  std::vector<std::string> group_keys = keys.value_or(std::vector<std::string>{});

  std::vector<std::string> items;
  // The keys open the select list, so they are the leading output columns, in the order given,
  // before the aggregates.
  for (const auto& k : group_keys) items.push_back(quote_ident(k));

  // A key present with a non-text value still hides its older spelling.
  auto text_or_fallback = [](const Json& entry, std::string_view key, std::string_view fallback) {
    if (entry.is_object() && entry.contains(key)) return json_get_string(entry, key);
    return json_get_string(entry, fallback);
  };
  // The list, or the text of one the form stores; an entry that is not a record fails rather
  // than counting rows under a made-up name.
  auto aggs = prop_record_list_forms(props, "aggregations");
  if (!aggs) return fail(fmt::format("Aggregation: {}", aggs.error()));
  if (*aggs) {
    for (const Json& entry : **aggs) {
      // A missing or blank column means whole rows, written as *.
      std::string column = "*";
      if (auto c = json_get_string(entry, "column")) {
        std::string_view t = trim_unicode(*c);
        if (!t.empty()) column = std::string(t);
      }
      auto function = text_or_fallback(entry, "function", "func");
      auto alias = text_or_fallback(entry, "alias", "output");
      // Without a function, whole rows are counted. A named column has no such default and fails,
      // since any choice would be a guess about the result.
      if (!function) {
        if (column != "*") {
          return fail(fmt::format(
              "Aggregation on column '{}' needs a function (sum, avg, min, max, count, "
              "count_distinct, ...)",
              column));
        }
        function = "COUNT";
      }
      std::string fn = ascii_upper(*function);
      // The check runs on the name as given, and fn is the same name in upper case, so the check
      // holds for what is written into the SQL below.
      if (auto bad = check_function_name(component_id, "aggregations function", *function))
        return fail(*bad);
      // The default name joins function and column: sum on amount gives "sum_amount", count on *
      // gives "count_all". The loop ends because the replacement "all" contains no asterisk.
      if (!alias) {
        std::string named = column;
        for (std::size_t p; (p = named.find('*')) != std::string::npos;) named.replace(p, 1, "all");
        alias = fmt::format("{}_{}", ascii_lower(*function), named);
      }
      std::string arg = column == "*" ? std::string("*") : quote_ident(column);
      std::string expr;
      // COUNT_DISTINCT is a name of this builder rather than an SQL function, so it has to be
      // rewritten to COUNT(DISTINCT ...). Names not listed here go to DuckDB as they are.
      if (fn == "COUNT_DISTINCT") {
        expr = fmt::format("COUNT(DISTINCT {})", arg);
      } else if (fn == "APPROX_COUNT_DISTINCT") {
        expr = fmt::format("approx_count_distinct({})", arg);
      } else {
        expr = fmt::format("{}({})", fn, arg);
      }
      items.push_back(fmt::format("{} AS {}", expr, quote_ident(*alias)));
    }
  }
  // This applies only when there are neither keys nor aggregations. With keys alone, the query
  // returns one row for each distinct key combination.
  if (items.empty()) items.push_back("COUNT(*) AS row_count");

  std::string group_by;
  // Without keys there is no GROUP BY in any mode, and the whole input forms one group. With keys
  // a and b, Plain groups by (a, b); Rollup adds subtotals for (a) and a grand total; Cube adds
  // those and (b) as well.
  if (!group_keys.empty()) {
    std::string k = join_quoted(group_keys);
    switch (mode) {
      case GroupingMode::Plain: group_by = fmt::format(" GROUP BY {}", k); break;
      case GroupingMode::Rollup: group_by = fmt::format(" GROUP BY ROLLUP ({})", k); break;
      case GroupingMode::Cube: group_by = fmt::format(" GROUP BY CUBE ({})", k); break;
    }
  }
  auto having = json_get_string(props, "havingClause");
  if (!having) having = json_get_string(props, "having");
  std::string having_clause;
  if (having) {
    // The condition is SQL the pipeline author wrote for the grouped rows.
    std::string_view cond = trim_unicode(*having);
    // A blank condition writes no HAVING, since the bare keyword would be a syntax error. An error
    // from expression_operand fails the build here, before any SQL is returned.
    if (!cond.empty()) {
      auto operand = expression_operand("having clause", cond);
      if (!operand) return fail(operand.error());
      having_clause = fmt::format(" HAVING {}", *operand);
    }
  }
  return fmt::format("SELECT {} FROM {}{}{}", fmt::join(items, ", "), quote_ident(*input), group_by,
                     having_clause);
}

BuilderResult build_approx_quantile_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return fail(missing_input_error("xf.approx.quantile"));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return fail("Approx Quantile needs a column");
  double q = 0.5;
  if (const Json* v = find_prop(props, "quantile"); v != nullptr && v->is_number())
    q = v->get<double>();
  // The condition is negated on purpose of form: every comparison with NaN is false, so testing q
  // < 0 || q > 1 would let NaN through. An out-of-range value falls back to the median and does
  // not fail.
  if (!(q >= 0.0 && q <= 1.0)) q = 0.5;  // also NaN
  auto keys = string_array_or_empty(props, "groupBy");
  // Rounding keeps the name right where the product falls just short: 0.29 * 100 is slightly below
  // 29 in floating point, and cutting it off would give _q28. A q of 0.95 on amount gives
  // "amount_q95".
  std::string output = prop_non_empty_text(props, "outputColumn")
                           .value_or(fmt::format("{}_q{}", *column, std::llround(q * 100)));
  std::string agg = fmt::format("approx_quantile({}, {}) AS {}", quote_ident(*column),
                                builders::plain_decimal(q), quote_ident(output));
  if (keys.empty()) return fmt::format("SELECT {} FROM {}", agg, quote_ident(*input));
  // The same quoted list serves the select list and GROUP BY, so each output row carries the keys
  // it belongs to.
  std::string k = join_quoted(keys);
  return fmt::format("SELECT {}, {} FROM {} GROUP BY {}", k, agg, quote_ident(*input), k);
}

// ---- Window aggregates -----------------------------------------------------------------------

BuilderResult build_window_aggregate_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return fail(missing_input_error("xf.aggwin"));
  std::string function = json_get_string(props, "function").value_or("sum");
  // The function goes into the SQL without quotes, so this check has to come before expr is built.
  if (auto bad = check_function_name("xf.aggwin", "function", function)) return fail(*bad);
  std::string column = prop_non_empty_text(props, "column").value_or("*");
  std::string expr = column == "*" ? fmt::format("{}(*)", ascii_upper(function))
                                   : fmt::format("{}({})", ascii_upper(function), quote_ident(column));
  auto partition = prop_unicode_string_list(props, "partitionBy");
  auto order = prop_unicode_string_list(props, "orderBy");
  // An empty spec is valid: OVER () treats the whole input as one partition.
  std::string spec;
  if (!partition.empty()) spec = fmt::format("PARTITION BY {}", join_quoted(partition));
  // With ORDER BY alone, SQL's default frame ends at the current row and its peers, which would
  // give a running value. The explicit frame covers the whole partition, so amounts 10 and 20 both
  // get a sum of 30; the order then matters only to aggregates that depend on it.
  if (!order.empty()) {
    if (!spec.empty()) spec += ' ';
    spec += fmt::format("ORDER BY {} ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING",
                        join_quoted(order));
  }
  std::string output;
  if (auto name = prop_non_empty_text(props, "outputName")) {
    output = *name;
  } else {
    // The same naming as in build_aggregate_sql, so count over * is called "count_all" in both.
    std::string named = column;
    for (std::size_t p; (p = named.find('*')) != std::string::npos;) named.replace(p, 1, "all");
    output = fmt::format("{}_{}", ascii_lower(function), named);
  }
  return fmt::format("SELECT *, {} OVER ({}) AS {} FROM {}", expr, spec, quote_ident(output),
                     quote_ident(*input));
}

BuilderResult build_cumulative_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return fail(missing_input_error("xf.cumulative"));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return fail("Cumulative needs a column");
  auto order = prop_non_empty_text(props, "orderBy");
  if (!order) return fail("Cumulative needs an orderBy column");
  std::string function = ascii_lower(json_get_string(props, "function").value_or("sum"));
  // A function outside this set becomes sum without an error. After this line the name is one of
  // five fixed words, which is why it is written into the SQL without check_function_name.
  if (function != "avg" && function != "count" && function != "min" && function != "max")
    function = "sum";
  std::string output =
      prop_non_empty_text(props, "outputColumn").value_or(fmt::format("{}_running_{}", *column, function));
  // ROWS makes each row its own step. With 10 and 20 on the same orderBy value the running sums
  // are 10 and 30, whereas the default RANGE frame would give 30 on both. Which of the tied rows
  // comes first is not fixed.
  return fmt::format(
      "SELECT *, {}({}) OVER ({}ORDER BY {} ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "
      "{} FROM {}",
      function, quote_ident(*column), partition_prefix(string_array_or_empty(props, "partitionBy")),
      quote_ident(*order), quote_ident(output), quote_ident(*input));
}

// ---- Ranking and window functions ------------------------------------------------------------

BuilderResult window_target_column(const std::optional<std::string>& target,
                                   std::string_view function) {
  // On success the result is the quoted column, ready to be written into a call. The function name
  // is used for the message only.
  if (!target || target->empty())
    return fail(fmt::format("Window function '{}' needs a target column", function));
  return quote_ident(*target);
}

BuilderResult build_window_function_sql(std::string_view component_id, const Json& props,
                                        const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return fail("window: missing main input");
  std::string function;
  // An explicit function property wins; otherwise the part of the component id after its last dot
  // is used, so "xf.denserank" gives "denserank". An id without a dot is taken whole. The
  // comparison below is case-sensitive.
  if (auto f = json_get_string(props, "function")) {
    function = *f;
  } else {
    auto dot = component_id.rfind('.');
    function = std::string(dot == std::string_view::npos ? component_id : component_id.substr(dot + 1));
  }
  auto target = prop_non_empty_text(props, "targetColumn");
  // Used by lead and lag only; without a readable offset they look one row ahead or back.
  std::uint64_t offset = value_as_u64(find_prop(props, "offset")).value_or(1);

  std::string expr;
  bool whole_frame = false;
  if (function == "rownum") {
    expr = "ROW_NUMBER()";
  } else if (function == "rank") {
    expr = "RANK()";
  } else if (function == "denserank") {
    expr = "DENSE_RANK()";
  } else if (function == "lead" || function == "lag") {
    auto t = window_target_column(target, function);
    if (!t) return fail(t.error());
    expr = fmt::format("{}({}, {})", function == "lead" ? "LEAD" : "LAG", *t, offset);
  } else if (function == "first" || function == "last") {
    auto t = window_target_column(target, function);
    if (!t) return fail(t.error());
    expr = fmt::format("{}({})", function == "first" ? "FIRST_VALUE" : "LAST_VALUE", *t);
    // The default frame stops at the current row and its peers, so LAST_VALUE would return a value
    // from there and not the partition's last. Both functions take the whole partition through
    // this flag; the others need no frame.
    whole_frame = true;
  } else if (function == "ntile") {
    const Json* b = find_prop(props, "ntileBuckets");
    if (b == nullptr) b = find_prop(props, "buckets");
    // buckets is the second spelling, read when ntileBuckets is absent; without a usable number
    // there are 4 buckets. An explicit 0 fails here, as NTILE needs at least one.
    std::uint64_t buckets = value_as_u64(b).value_or(4);
    if (buckets == 0) return fail("NTILE needs a bucket count of at least 1");
    expr = fmt::format("NTILE({})", buckets);
  } else {
    return fail(fmt::format("Unknown window function '{}'", function));
  }

  auto partition = prop_unicode_string_list(props, "partitionBy");
  auto order = prop_unicode_string_list(props, "orderBy");
  if (order.empty()) {
    return fail(fmt::format(
        "Window function '{}' needs at least one Order By column (otherwise the result has no "
        "defined order)",
        function));
  }
  std::string spec = fmt::format("{}ORDER BY {}", partition_prefix(partition), join_quoted(order));
  std::string_view frame =
      whole_frame ? " ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING" : "";
  // The default output name is the bare function, so two steps of the same kind in a row need an
  // outputName to keep their columns apart.
  std::string output = prop_non_empty_text(props, "outputName").value_or(function);
  return fmt::format("SELECT *, {} OVER ({}{}) AS {} FROM {}", expr, spec, frame,
                     quote_ident(output), quote_ident(*input));
}

BuilderResult build_rank_filter_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return fail(missing_input_error("xf.rank.filter"));
  auto order = prop_non_empty_text(props, "orderBy");
  if (!order) return fail("Rank Filter needs an orderBy column");
  std::int64_t n = 10;
  // A missing, unreadable or non-positive n leaves the default of 10.
  if (auto v = value_as_i64(find_prop(props, "n")); v && *v >= 1) n = *v;
  bool desc = true;
  if (const Json* d = find_prop(props, "desc"); d != nullptr) {
    if (d->is_boolean()) {
      desc = d->get<bool>();
    } else if (d->is_string()) {
      const auto& s = d->get_ref<const std::string&>();
      // Among texts only "false", in any case, and "0" select ascending order; every other text,
      // "no" included, keeps descending.
      desc = !(ascii_lower(s) == "false" || s == "0");
    }
  }
  // The number is computed in an inner query because WHERE cannot refer to a window function of
  // its own SELECT. row_number gives tied rows different numbers, so a partition keeps at most n
  // rows even with ties. EXCLUDE then removes the helper column from the output.
  return fmt::format(
      "SELECT * EXCLUDE (_sorbel_rank) FROM (SELECT u.*, row_number() OVER ({}ORDER BY {} {}) AS "
      "_sorbel_rank FROM {} u) WHERE _sorbel_rank <= {}",
      partition_prefix(string_array_or_empty(props, "partitionBy")), quote_ident(*order),
      desc ? "DESC" : "ASC", quote_ident(*input), n);
}

// ---- Fills -----------------------------------------------------------------------------------

BuilderResult build_fill_sql(std::string_view component_id, const Json& props,
                             const NodeInputs& inputs, bool forward) {
  auto input = main_input_relation(inputs);
  if (!input) return fail(missing_input_error(component_id));
  std::string_view label = forward ? "Forward Fill" : "Backward Fill";
  auto column = prop_non_empty_text(props, "column");
  if (!column) return fail(fmt::format("{} needs a column", label));
  auto order = prop_non_empty_text(props, "orderBy");
  if (!order) return fail(fmt::format("{} needs an orderBy column", label));
  std::string c = quote_ident(*column);
  // The frame includes the current row, so a value that is present stays as it is. For 5, NULL,
  // NULL, 8 the forward fill gives 5, 5, 5, 8 and the backward fill 5, 8, 8, 8. A NULL with no
  // value on the side it fills from stays NULL. REPLACE keeps the column in its place.
  return fmt::format(
      "SELECT * REPLACE ({}({} IGNORE NULLS) OVER ({}ORDER BY {} ROWS BETWEEN {}) AS {}) FROM {}",
      forward ? "last_value" : "first_value", c,
      partition_prefix(string_array_or_empty(props, "partitionBy")), quote_ident(*order),
      forward ? "UNBOUNDED PRECEDING AND CURRENT ROW" : "CURRENT ROW AND UNBOUNDED FOLLOWING", c,
      quote_ident(*input));
}

BuilderResult build_fill_constant_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return fail(missing_input_error("xf.fill_constant"));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return fail("Fill Constant needs a column");
  std::optional<std::string> value;
  if (const Json* v = find_prop(props, "value"); v != nullptr) {
    if (v->is_boolean()) {
      value = v->get<bool>() ? "true" : "false";
    } else if (v->is_number()) {
      // Infinity and NaN have no JSON form and would be dumped as null, so they leave value unset
      // and end in the error below.
      if (!v->is_number_float() || std::isfinite(v->get<double>())) value = v->dump();
    } else if (v->is_string()) {
      std::string_view t = trim_unicode(v->get_ref<const std::string&>());
      // Text that reads as a finite number is written bare, so "0" can fill a number column; other
      // text, such as "n/a", becomes a quoted literal.
      value = is_finite_number_text(t) ? std::string(t) : sql_string_literal(t);
    }
  }
  if (!value) return fail("Fill Constant needs a value");
  std::string c = quote_ident(*column);
  // COALESCE changes only the rows where the column is NULL, and REPLACE puts the result under the
  // same name and position.
  return fmt::format("SELECT * REPLACE (COALESCE({}, {}) AS {}) FROM {}", c, *value, c,
                     quote_ident(*input));
}

// ---- Row limits, code nodes, control steps ---------------------------------------------------

BuilderResult build_row_limit_sql(const NodeInputs& inputs, const Json& props, RowLimitMode mode) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  // count wins over limit, and without a readable number in either the limit is 100 rows.
  auto n = value_as_u64(find_prop(props, "count"));
  if (!n) n = value_as_u64(find_prop(props, "limit"));
  std::uint64_t rows = n.value_or(100);
  // Sampling returns before orderBy is read, so an order has no effect in this mode.
  if (mode == RowLimitMode::Sample)
    return fmt::format("SELECT * FROM {} USING SAMPLE {} ROWS", quote_ident(*input), rows);
  auto order = prop_unicode_string_list(props, "orderBy");
  std::string order_clause = order.empty() ? std::string() : " ORDER BY " + join_quoted(order);
  // Top keeps the first rows and Skip drops them: with 3 rows out of 10, Top returns 3 and Skip 7.
  // Without orderBy the query itself does not fix which rows those are.
  return fmt::format("SELECT * FROM {}{} {} {}", quote_ident(*input), order_clause,
                     mode == RowLimitMode::Top ? "LIMIT" : "OFFSET", rows);
}

BuilderResult build_code_sql(const Json& props, const NodeInputs& inputs) {
  auto sql = json_get_string(props, "sql");
  std::string_view body = sql ? trim_unicode(*sql) : std::string_view();
  // This covers a missing sql property and one that holds only blanks, since both leave body
  // empty.
  if (body.empty()) return fail("Custom SQL is empty - write a SELECT or pick a SQL routine");
  // The node's SQL is the author's own query: running it as written is the component.
  if (prop_bool(props, "rawSql", false) || prop_bool(props, "pureSql", false))
    return std::string(body);
  // The prefix lets the author's query read the main input under the fixed name "input", whatever
  // the relation is called. Because it is a WITH clause, body must be a statement that can follow
  // one; rawSql or pureSql leaves the prefix out.
  if (auto input = main_input_relation(inputs))
    return fmt::format("WITH input AS (SELECT * FROM {}) {}", quote_ident(*input), body);
  // Without a main input there is nothing to bind, so the query stands alone, for example one that
  // reads its own source.
  return std::string(body);
}

BuilderResult build_pass_through_sql(std::string_view component_id, const NodeInputs& inputs) {
  // The id serves the error message only; the SQL is the same for every step that passes its rows
  // through.
  auto input = main_input_relation(inputs);
  if (!input) return fail(missing_input_error(component_id));
  return fmt::format("SELECT * FROM {}", quote_ident(*input));
}

// ---- The family table ------------------------------------------------------------------------

namespace builders {
namespace {

using Declared = std::vector<Column>;

// The branch functions give the builders the one signature the table needs and drop the arguments
// a builder has no use for, here the id, the declared columns and the flag.
BuildResult sort_branch(std::string_view, const Json& p, const NodeInputs& in, const Declared&, bool) {
  return build_sort(p, in);
}
// The mode is a template argument, so each value yields a separate plain function whose address
// fits the table; a runtime parameter would change the signature.
template <GroupingMode M>
BuildResult aggregate_branch(std::string_view id, const Json& p, const NodeInputs& in,
                             const Declared&, bool) {
  return build_aggregate_sql(id, p, in, M);
}
BuildResult union_branch(std::string_view, const Json& p, const NodeInputs& in, const Declared&, bool) {
  return build_union_sql(in, true, p);
}
// xf.unionall and ctl.merge: a merge step concatenates its inputs exactly as a union all does.
BuildResult unionall_branch(std::string_view, const Json& p, const NodeInputs& in, const Declared&,
                            bool) {
  return build_union_sql(in, false, p);
}
BuildResult intersect_branch(std::string_view, const Json& p, const NodeInputs& in, const Declared&,
                             bool) {
  return build_set_op_sql(in, "INTERSECT", p);
}
BuildResult except_branch(std::string_view, const Json& p, const NodeInputs& in, const Declared&,
                          bool) {
  return build_set_op_sql(in, "EXCEPT", p);
}
// Takes the builder itself as a template argument, so any function of (props, inputs) can enter
// the table without a wrapper of its own.
template <BuilderResult (*F)(const Json&, const NodeInputs&)>
BuildResult props_inputs(std::string_view, const Json& p, const NodeInputs& in, const Declared&,
                         bool) {
  return F(p, in);
}
// The id has to be passed on here: without a function property, build_window_function_sql derives
// the function from it.
BuildResult window_branch(std::string_view id, const Json& p, const NodeInputs& in, const Declared&,
                          bool) {
  return build_window_function_sql(id, p, in);
}
template <bool Forward>
BuildResult fill_branch(std::string_view id, const Json& p, const NodeInputs& in, const Declared&,
                        bool) {
  return build_fill_sql(id, p, in, Forward);
}
template <RowLimitMode M>
BuildResult row_limit_branch(std::string_view, const Json& p, const NodeInputs& in, const Declared&,
                             bool) {
  return build_row_limit_sql(in, p, M);
}
BuildResult pass_through_branch(std::string_view id, const Json&, const NodeInputs& in,
                                const Declared&, bool) {
  return build_pass_through_sql(id, in);
}

// Several ids may share one builder, as xf.agg and xf.groupby do. For the window_branch rows the
// part after the dot is also the default function name, so a new id there needs a matching case in
// build_window_function_sql, or it fails as unknown.
constexpr BuilderEntry kRelational[] = {
    {"xf.sort", sort_branch},
    {"xf.agg", aggregate_branch<GroupingMode::Plain>},
    {"xf.groupby", aggregate_branch<GroupingMode::Plain>},
    {"xf.approx.quantile", props_inputs<build_approx_quantile_sql>},
    {"xf.rollup", aggregate_branch<GroupingMode::Rollup>},
    {"xf.cube", aggregate_branch<GroupingMode::Cube>},
    {"xf.aggwin", props_inputs<build_window_aggregate_sql>},
    {"xf.cumulative", props_inputs<build_cumulative_sql>},
    {"xf.union", union_branch},
    {"xf.unionall", unionall_branch},
    {"xf.intersect", intersect_branch},
    {"xf.except", except_branch},
    {"xf.addcol", props_inputs<build_added_columns_sql>},
    {"xf.coalesce", props_inputs<build_added_columns_sql>},
    {"xf.rownum", window_branch},
    {"xf.rank", window_branch},
    {"xf.denserank", window_branch},
    {"xf.lead", window_branch},
    {"xf.lag", window_branch},
    {"xf.first", window_branch},
    {"xf.last", window_branch},
    {"xf.ntile", window_branch},
    {"xf.rank.filter", props_inputs<build_rank_filter_sql>},
    {"xf.fill_forward", fill_branch<true>},
    {"xf.fill_backward", fill_branch<false>},
    {"xf.fill_constant", props_inputs<build_fill_constant_sql>},
    {"xf.cast", props_inputs<build_cast_sql>},
    {"xf.rename", props_inputs<build_rename_sql>},
    {"xf.drop", props_inputs<build_drop_sql>},
    {"xf.dropcol", props_inputs<build_drop_sql>},
    {"xf.topn", row_limit_branch<RowLimitMode::Top>},
    {"xf.skip", row_limit_branch<RowLimitMode::Skip>},
    {"xf.sample", row_limit_branch<RowLimitMode::Sample>},
    {"code.sql", props_inputs<build_code_sql>},
    {"code.sqltemplate", props_inputs<build_code_sql>},
    {"ctl.replicate", pass_through_branch},
    {"ctl.merge", unionall_branch},
    {"ctl.retry", pass_through_branch},
};

}  // namespace

// The span refers to a constexpr array at namespace scope, so it stays valid for the whole run and
// callers need no copy.
std::span<const BuilderEntry> relational_builder_table() { return kRelational; }

}  // namespace builders
}  // namespace sorbel
