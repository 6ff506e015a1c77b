#pragma once
// Placeholders filled inside SQL text. A node's SQL may quote a placeholder as a literal,
// WHERE city = '${ITER_ITEM_CITY}', so that the run puts a value there: a context variable, a
// run parameter, a variable a ctl.setvar node set, or a column of the current loop item, which
// comes from the data. The value must stay inside the literal it was put in: written as it is,
// O'Brien would end the literal early and x' OR '1'='1 would add a condition of its own.
//
// Every placeholder pass over node properties goes through rewrite_node_placeholders, which
// knows which properties hold SQL and who reads that SQL (DuckDB, the database a source sends
// it to, or both), and reads the text as each of them does with the one SQL lexer
// (engine/base/sql/lexer.h), up to each placeholder as the text stands by then. A placeholder
// is inside quotes only when every reader puts it inside a quoted text or a comment; the
// value is then written so that it ends none of them:
// - inside a string or quoted name whose closing quote doubles: that quote doubled ('' in
//   '...', "" in "...", `` in `...`, ]] in SQL Server's [...]), and every backslash doubled too
//   where one escapes (E'...', MySQL's and Snowflake's strings);
// - inside a -- (or #, //) comment: line breaks become blanks; inside a /* */ comment "*/" and
//   "/*" lose their meaning ("* /", "/ *"), and a "*" or "/" at either end of the value that would
//   pair with the text beside it gets a blank between them;
// - inside a quoted text that nothing escapes in (a dollar-quoted string $tag$...$tag$, B'...'
//   and X'...', SQLite's [...], Oracle's q'[...]' and "..."): the value is written as it is
//   when, with the text on either side of it, it does not hold the closing delimiter, and is
//   refused (PlaceholderRefusal) when it does;
// - anywhere else (SqlCode), or where any reader's reading depends on what the value would
//   begin with (a backslash waiting for the byte it escapes), the value is SQL: written as it
//   is, by the author's choice, for a pass that writes it at all there.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/sql/lexer.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/error.h"

namespace sorbel {

// Who reads the SQL of a property, and so how its quotes and comments are read.
enum class SqlQuoting {
  None,        // not SQL: values are written as they are
  DuckDb,      // DuckDB's SQL, and PostgreSQL's, which DuckDB's parser reads alike
  MySql,       // a MySQL query: DuckDB reads it too when it runs over the attached database
  Snowflake,
  SqlServer,
  Oracle,
  Sqlite,      // a SQLite query: DuckDB reads it too when it runs over the attached file
  AnyDialect,  // the query of any other component, for a database of its own: every reading
               // above counts
};

// The quoting of top-level property `key` of a node of `component_id`: the readers of the
// properties whose text is compiled as SQL, None otherwise. Those are the ones named in a table
// (code.sql sql, xf.dbt's inline model, xf.map expressions, filter and lookups, ctl.setvar value, the queries of the
// database sources with their dialects...), every field the component catalog marks as an
// expression, a filter predicate, sort keys, aggregations or casts (DuckDB SQL), and the "sql",
// "query", "soql", "cypher" and "having" text of any other component (AnyDialect).
SqlQuoting sql_property_quoting(std::string_view component_id, std::string_view key);

// The readings of SQL of `quoting`, each reader's own: DuckDB's with its parser's and its
// splitter's line ends and with and without the Unicode spaces its parser makes blanks; a
// database's with either line end, since a server's rule may be either. Empty for None.
std::vector<SqlReading> sql_quoting_readings(SqlQuoting quoting);

// Where a placeholder stands in a property's text.
enum class PlaceholderSite {
  Text,       // a property that is not SQL
  SqlCode,    // SQL outside every literal, quoted identifier and comment: the value is SQL
  SqlQuoted,  // SQL inside a literal, a quoted identifier or a comment: it cannot leave it
};

// A value that cannot stay inside the quoted text its placeholder stands in, where nothing
// escapes its closing delimiter: `name` is the placeholder's name, `key` the nearest member key
// holding the string (empty for none), `inside` the quoted text it stands in as the author opened
// and closes it ("the dollar-quoted string $$...$$"), `close` that delimiter. The value itself is
// never kept.
struct PlaceholderRefusal {
  std::string name;
  std::string key;
  std::string inside;
  std::string close;
};

// Config "node {node_id}: {what} '{name}' stands inside {inside} in the SQL of '{key}', where
// nothing escapes "{close}", and the value would end it there, so it is refused. Keep "{close}"
// out of the value, or quote the placeholder with '...' instead." `what` says whose value it is
// ("parameter", "variable", "context variable"); a missing key reads "properties".
EngineError placeholder_refusal_error(std::string_view node_id, std::string_view what, const PlaceholderRefusal& refusal);

// rewrite_placeholders over SQL text, each filled value written for where its placeholder
// stands (see above). A placeholder left unfilled stays as written and is read as SQL text, and
// so does one whose value cannot be written where it stands.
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
// The first value that cannot stay where it stands ends the pass: it is returned, its string
// and the ones after it are left as they were, and `fill` is not asked again.
using SitedPlaceholderFill = std::function<std::optional<std::string>(
    std::string_view name, std::string_view match, const std::string* key, PlaceholderSite site)>;
[[nodiscard]] std::optional<PlaceholderRefusal> rewrite_node_placeholders(Json& properties,
                                                                         std::optional<std::string_view> component_id,
                                                                         PlaceholderForm form,
                                                                         const SitedPlaceholderFill& fill);

}  // namespace sorbel
