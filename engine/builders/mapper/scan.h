#pragma once
// Lexical scanners over the mapper's expressions and filter. The mapper never parses SQL: its
// texts are the author's own DuckDB fragments, in which input columns may be qualified by port
// name (main.amount, lookup_1.name). These scanners find the ports a text uses, pick WHERE or
// QUALIFY for the filter, and rewrite the port qualifiers for the SQL forms of the mapper.
// All are pure functions of their arguments.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace sorbel {

// Port name to the SQL reference of the relation wired into it (a quoted relation name).
using MapperAliases = std::map<std::string, std::string, std::less<>>;

// Port names used as qualifiers: words beginning with "lookup" directly followed by ".",
// outside single-quoted literals ('' inside a literal is an escaped quote).
std::set<std::string> lookup_port_refs(std::string_view text);

// " QUALIFY " when the filter calls a window function (the word over, any case, followed by
// "("), outside quotes; " WHERE " otherwise.
std::string filter_clause_keyword(std::string_view filter);

// Whether any word of the expression (outside single quotes, not followed by ".") equals one
// of the output names exactly.
bool mentions_output_name(std::string_view expression, const std::set<std::string>& output_names);

// The text with every port-qualified reference (port.column, port."column", "port.column")
// whose port is in `aliases` written against the port's relation reference instead.
// Single-quoted literals and everything else are copied unchanged.
std::string qualify_port_refs(std::string_view text, const MapperAliases& aliases);

// The text with the "main." and "lookup*." qualifiers dropped, for the one-input forms where
// every qualifier names the same relation. Single-quoted literals are copied unchanged.
std::string strip_port_prefixes(std::string_view text);

// One lookup key as SQL: a bare column name becomes `side_alias`."name"; an expression or a
// qualified name goes through qualify_port_refs.
std::string qualify_join_key(std::string_view key, std::string_view side_alias,
                             const MapperAliases& aliases);

// CAST(expression AS type) when a type is given; the expression unchanged otherwise.
std::string cast_to_type(std::string_view expression, const std::optional<std::string>& type);

// The double-quoted identifier whose opening quote is at `open`: the position just after its
// closing quote and its content with "" read as ". None when the text ends before it closes.
std::optional<std::pair<std::size_t, std::string>> parse_quoted_ident(std::string_view text,
                                                                      std::size_t open);

}  // namespace sorbel
