#pragma once
// Placeholders filled inside SQL text. A node's SQL may quote a placeholder as a literal,
// WHERE city = '${ITER_ITEM_CITY}', so that the run puts a value there: a context variable, a
// run parameter, a variable a ctl.setvar node set, or a column of the current loop item, which
// comes from the data. The value must stay inside the literal it was put in: written as it is,
// O'Brien would end the literal early and x' OR '1'='1 would add a condition of its own.
//
// Every placeholder pass over node properties goes through rewrite_node_placeholders, which
// knows which properties hold SQL and fills their placeholders by where each one stands:
// - inside a '...' literal: the value's single quotes doubled (and its backslashes doubled
//   too in a dialect that escapes with them, or in an E'...' literal);
// - inside a "..." identifier: its double quotes doubled (in a backslash dialect "..." is a
//   literal, so backslashes are doubled too);
// - inside a -- comment: line breaks become spaces; inside a /* */ comment "*/" and "/*" lose
//   their meaning ("* /", "/ *"), so that a value never ends the comment nor opens another;
// - anywhere else the value is written as it is: there it is SQL by the author's choice.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/context/placeholders/context_vars.h"

namespace sorbel {

// How the SQL of a property quotes its literals.
enum class SqlQuoting {
  None,       // not SQL: values are written as they are
  Standard,   // '' inside literals (DuckDB, PostgreSQL, SQL Server, Oracle)
  Backslash,  // '' and \ escapes inside literals (MySQL, Snowflake)
};

// The quoting of top-level property `key` of a node of `component_id`: Standard or Backslash
// for the properties whose text is compiled as SQL, None otherwise. Those are the ones named
// in a table (code.sql sql, xf.dbt's inline model, xf.map expressions, filter and lookups, ctl.setvar value, the
// queries of the database sources with their dialects...), every field the component catalog
// marks as an expression, a filter predicate, sort keys, aggregations or casts (DuckDB SQL),
// and the "sql", "query", "soql", "cypher" and "having" text of any other component, read as
// a dialect that escapes with backslashes: doubling both the quote and the backslash keeps a
// value inside its literal in either kind of dialect.
SqlQuoting sql_property_quoting(std::string_view component_id, std::string_view key);

// Where a placeholder stands in a property's text.
enum class PlaceholderSite {
  Text,       // a property that is not SQL
  SqlCode,    // SQL outside every literal, quoted identifier and comment: the value is SQL
  SqlQuoted,  // SQL inside a literal, a quoted identifier or a comment: it cannot leave it
};

// rewrite_placeholders over SQL text, each filled value written for where its placeholder
// stands (see above). A placeholder left unfilled stays as written and is read as SQL text.
std::string rewrite_sql_placeholders(std::string_view sql, PlaceholderForm form, const PlaceholderFill& fill,
                                     SqlQuoting quoting);

// The strings of a node's properties with their placeholders filled: each string of a SQL
// property through rewrite_sql_placeholders, every other one through rewrite_placeholders.
// `fill` is also told the nearest member key holding the string (null for none), for passes
// that treat some properties apart. Keys, numbers, booleans and null never change.
using KeyedPlaceholderFill = std::function<std::optional<std::string>(std::string_view name, std::string_view match,
                                                                      const std::string* key)>;
void rewrite_node_placeholders(Json& properties, std::optional<std::string_view> component_id, PlaceholderForm form,
                               const KeyedPlaceholderFill& fill);

// The same, `fill` also told where the placeholder stands, for a pass that decides by it (run
// parameters, which are values: outside quotes only a plain literal of their type is taken).
using SitedPlaceholderFill = std::function<std::optional<std::string>(
    std::string_view name, std::string_view match, const std::string* key, PlaceholderSite site)>;
void rewrite_node_placeholders(Json& properties, std::optional<std::string_view> component_id, PlaceholderForm form,
                               const SitedPlaceholderFill& fill);

}  // namespace sorbel
