#pragma once
// Small text helpers every SQL-producing area shares.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/text.h"

namespace sorbel {

// "name" with inner double quotes doubled: safe as a DuckDB identifier whatever it holds.
std::string quote_ident(std::string_view name);
// The text with every single quote doubled (the caller adds the surrounding quotes).
std::string escape_sql_literal(std::string_view text);
// '...' around escape_sql_literal(text).
std::string sql_string_literal(std::string_view text);
// A DuckDB text expression of exactly `text`, NUL bytes too: sql_string_literal when it holds
// none, else "('a' || chr(0) || 'b')", since the SQL text DuckDB is handed ends at a NUL.
std::string duckdb_text_expression(std::string_view text);
// The same in a dialect whose text of one NUL byte is `nul_text` (SQLite: "char(0)").
std::string text_expression_with_nul(std::string_view text, std::string_view nul_text);
// The same literal under the name the connector SQL builders use: 'O''Brien'.
std::string quote_sql_literal(std::string_view text);
// For dialects where a backslash escapes inside a literal (Snowflake, Databricks, MySQL):
// every backslash doubled, then every single quote doubled; no surrounding quotes. A text
// ending in a backslash so cannot escape the closing quote the caller adds.
std::string escape_backslash_sql_literal(std::string_view text);
// `name` with inner backticks doubled (MySQL, ClickHouse, Databricks, Cypher).
std::string quote_ident_backtick(std::string_view name);
// "[name]" with every "]" doubled and nothing else changed (SQL Server, Synapse, Access).
std::string quote_ident_bracket(std::string_view name);
// File-name rule: letters and digits (any script), space, '-', '.', '_' stay; everything
// else becomes '_'; then surrounding white space and leading/trailing dots are trimmed.
// Returns the empty text when nothing is left (callers pick their own fallback).
std::string sanitize_path_segment(std::string_view name);

// A text property: the string as written when `key` holds a JSON string, otherwise none.
// `props` may be any JSON value (null when the node has no properties).
std::optional<std::string> json_get_string(const Json& props, std::string_view key);

// Every occurrence of `from` in `text` replaced by `to`, left to right; replaced text is not
// searched again. An empty `from` leaves the text as it is.
void replace_all(std::string& text, std::string_view from, std::string_view to);
// The same on a copy, for use inside an expression.
std::string replaced_all(std::string text, std::string_view from, std::string_view to);

}  // namespace sorbel
