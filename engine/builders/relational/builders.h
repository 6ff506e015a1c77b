#pragma once
// Builders of the relational components (set operations, added columns, sorting, grouping,
// windows, ranking, fills, casts, renames, top-N, SQL code nodes and pass-through control
// steps) and the small readers they share with the plan builder and the mapper.
//
// Every builder returns its query or the error text shown to the pipeline author; none reads
// anything but its arguments, except the rename builder, which reads a mapping file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

using BuilderResult = std::expected<std::string, std::string>;

// ---- Sorting ---------------------------------------------------------------------------------

enum class NullsPlacement { Unspecified, First, Last };

struct SortKey {
  std::string column;                    // words joined by single blanks
  std::optional<std::string> direction;  // "asc" or "desc" (lower case) when written
  NullsPlacement nulls = NullsPlacement::Unspecified;
  bool operator==(const SortKey&) const = default;
};

// One key written as text: "amount desc nulls last". Nothing when the text holds no word.
std::optional<SortKey> parse_sort_key(std::string_view text);
// "\"col\" ASC|DESC[ NULLS FIRST|LAST]"; any direction other than desc renders ASC.
std::string sort_key_sql(std::string_view column, const std::optional<std::string>& direction,
                         NullsPlacement nulls);
// xf.sort.
BuilderResult build_sort(const Json& props, const NodeInputs& inputs);

// ---- Set operations --------------------------------------------------------------------------

// `matchBy` trimmed equals "position" in any ASCII case.
bool match_by_position(const Json& props);
// xf.union (distinct) and xf.unionall / ctl.merge (not distinct).
BuilderResult build_union_sql(const NodeInputs& inputs, bool distinct, const Json& props);
// xf.intersect ("INTERSECT") and xf.except ("EXCEPT").
BuilderResult build_set_op_sql(const NodeInputs& inputs, std::string_view keyword,
                               const Json& props);

// ---- Types and casts -------------------------------------------------------------------------

// The DuckDB type of a type word (string -> VARCHAR, decimal -> DECIMAL(18,4) ...); any other
// word comes back upper-cased. Never fails; callers check is_type_name before writing it.
std::string cast_target_type(std::string_view word);
// Whether a type text is shaped like a DuckDB type (words, optional parenthesised modifiers or
// member types, list brackets) and nothing else, so that it may stand unquoted after AS.
bool is_type_name(std::string_view type);
// The select expression of one added column: `expression` (already in parentheses) as given
// when `type` is blank, else "{cast}({expression} AS {type})". An error when the type is not a
// type name.
BuilderResult cast_added_column(std::string_view cast_function, std::string_view expression,
                                const std::optional<std::string>& type);
// "{strptime|try_strptime}(\"col\", 'format')::{DATE|TIMESTAMP} AS \"col\"".
std::string strptime_cast_item(std::string_view cast_function, std::string_view column,
                               std::string_view lower_type_word, std::string_view format);
// xf.addcol / xf.coalesce.
BuilderResult build_added_columns_sql(const Json& props, const NodeInputs& inputs);
// xf.cast.
BuilderResult build_cast_sql(const Json& props, const NodeInputs& inputs);

// ---- Renames and drops -----------------------------------------------------------------------

using RenamePair = std::pair<std::string, std::string>;

// Pairs of a JSON mapping: an array of {from,to} objects (also source/target, old/new) or an
// object {old: new}. Nothing for any other value.
std::optional<std::vector<RenamePair>> rename_pairs_from_json(const Json& value);
// The pair of one array item, when it is an object whose chosen old and new values are strings.
std::optional<RenamePair> rename_pair_of_item(const Json& item);
// (key, value) of every entry of an object whose value is a JSON string, in key order.
std::vector<RenamePair> string_entries_of_object(const Json& object);
// Pairs of a CSV mapping text (old,new lines; an old/from/source header line is skipped).
std::vector<RenamePair> rename_pairs_from_csv(std::string_view text);
// Pairs of "old: new" lines; "#" lines are comments.
std::vector<RenamePair> rename_pairs_from_yaml(std::string_view text);
// xf.rename. A mapping file is read from inside the workspace (SORBEL_WORKSPACE, else the
// current folder); a path that leads outside it is refused.
BuilderResult build_rename_sql(const Json& props, const NodeInputs& inputs);
// xf.drop / xf.dropcol.
BuilderResult build_drop_sql(const Json& props, const NodeInputs& inputs);

// ---- Grouping and windows --------------------------------------------------------------------

enum class GroupingMode { Plain, Rollup, Cube };

// xf.agg / xf.groupby / xf.rollup / xf.cube; `component_id` names the node's component in errors.
BuilderResult build_aggregate_sql(std::string_view component_id, const Json& props,
                                  const NodeInputs& inputs, GroupingMode mode);
// xf.approx.quantile.
BuilderResult build_approx_quantile_sql(const Json& props, const NodeInputs& inputs);
// xf.aggwin.
BuilderResult build_window_aggregate_sql(const Json& props, const NodeInputs& inputs);
// xf.cumulative.
BuilderResult build_cumulative_sql(const Json& props, const NodeInputs& inputs);
// The quoted target column, or "Window function '{}' needs a target column".
BuilderResult window_target_column(const std::optional<std::string>& target,
                                   std::string_view function);
// xf.rownum, xf.rank, xf.denserank, xf.lead, xf.lag, xf.first, xf.last, xf.ntile.
BuilderResult build_window_function_sql(std::string_view component_id, const Json& props,
                                        const NodeInputs& inputs);
// xf.rank.filter.
BuilderResult build_rank_filter_sql(const Json& props, const NodeInputs& inputs);

// ---- Fills, row limits, code and control steps -----------------------------------------------

// xf.fill_forward (forward) and xf.fill_backward.
BuilderResult build_fill_sql(std::string_view component_id, const Json& props,
                             const NodeInputs& inputs, bool forward);
// xf.fill_constant.
BuilderResult build_fill_constant_sql(const Json& props, const NodeInputs& inputs);

enum class RowLimitMode { Top, Skip, Sample };
// xf.topn, xf.skip, xf.sample.
BuilderResult build_row_limit_sql(const NodeInputs& inputs, const Json& props, RowLimitMode mode);
// code.sql / code.sqltemplate.
BuilderResult build_code_sql(const Json& props, const NodeInputs& inputs);
// ctl.replicate / ctl.retry: a pass-through of the main input.
BuilderResult build_pass_through_sql(std::string_view component_id, const NodeInputs& inputs);

}  // namespace sorbel
