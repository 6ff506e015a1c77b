#pragma once
// The simplest row-set transforms: filter, projection, distinct, limit, log and diff summary.
// Each reads the main input and returns its query or an error text for the author.

#include <expected>
#include <optional>
#include <string>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

// The SQL predicate that a `predicate` property value states directly: a string as written; an
// object's non-blank `sql`, else its `rawSql` when its mode is "raw"; nothing otherwise. Also
// used by the node compiler for the rows a filter drops.
std::optional<std::string> filter_predicate(const Json& predicate);

// The condition a filter keeps its rows by, as SQL: the translated expression of a Python-mode
// predicate, else the predicate's SQL, else "filterSql", else TRUE; trimmed. An expression that
// does not translate gives the author-facing error text. The main output and the reject output
// both read it, so that every row lands in exactly one of them. `node_name` (as the run names
// the node, empty when unknown) leads the errors the translated expression raises while the
// query runs, such as a division by zero: the query may be evaluated by a later node.
std::expected<std::string, std::string> filter_condition_sql(const Json& props, std::string_view node_name = {});

std::expected<std::string, std::string> build_filter_sql(const Json& props, const NodeInputs& inputs,
                                                         std::string_view node_name = {});
std::expected<std::string, std::string> build_log_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_diffsummary_sql(const Json& props,
                                                              const NodeInputs& inputs);
std::expected<std::string, std::string> build_project_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_distinct_sql(const Json& props, const NodeInputs& inputs);
std::expected<std::string, std::string> build_limit_sql(const Json& props, const NodeInputs& inputs);

// xf.pyexpr: input columns pass through, columns defined by Python expressions are appended
// (replacing an input column of the same name). The errors an expression raises while the query
// runs name `node_name` (when given) and the column.
std::expected<std::string, std::string> build_pyexpr_sql(const Json& props, const NodeInputs& inputs,
                                                         std::string_view node_name = {});

}  // namespace sorbel
