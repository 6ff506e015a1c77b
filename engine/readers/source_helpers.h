#pragma once
// Helpers that the setup SQL and the source readers share: the pushdown flag of database
// sources, quoted identifiers from split text, the quoting of one libpq connection value and the
// ATTACH statements of MotherDuck, Quack servers and BigQuery.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// True when "pushdown" is JSON true, or a string that trims and lower-cases to true, 1, yes or on.
bool pushdown_enabled(const Json& props);

// The pieces whose trimmed text is not blank, each trimmed and passed through quote_ident.
std::vector<std::string> quoted_nonblank_pieces(const std::vector<std::string_view>& pieces);
// Every piece trimmed and passed through quote_ident; a blank piece gives the quoted empty name.
std::vector<std::string> quoted_trimmed_pieces(const std::vector<std::string_view>& pieces);
// `text` cut at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> split_pieces(std::string_view text, char sep);

// One value of a libpq keyword=value connection string: a plain word unchanged, anything else
// (blank, backslash, single quote, empty) single-quoted with backslash escapes, so a value can
// never start another keyword.
std::string libpq_value(std::string_view text);
// The name the Postgres and MySQL attachment builder uses for libpq_value.
inline std::string conninfo_quote(std::string_view text) { return libpq_value(text); }

// ATTACH of a MotherDuck database as sorbel_src (read-only) or sorbel_dst; empty without
// "database".
std::string motherduck_attach_sql(const Json& props, bool source);
// ATTACH of a Quack server (with its token secret) as sorbel_src (read-only) or sorbel_dst;
// empty without "host".
std::string quack_attach_sql(const Json& props, bool source);
// ATTACH of a BigQuery project (optionally one dataset); empty without "project", and when
// bigquery_name_refusal refuses the names.
std::string bigquery_attach_sql(const Json& props, bool source);
// "BigQuery {project|dataset} {"name"} may hold only ...": a project or dataset that is not a
// plain name, which the attachment's text would read as options of its own. None otherwise.
std::optional<std::string> bigquery_name_refusal(const Json& props);

// `select_sql` with every floating-point column checked: a value that reads as infinity (a
// number past the range of a 64-bit float, such as 1e999, which DuckDB's CSV and JSON readers
// turn into inf without a word) fails the query with "{word}: a value reads as infinity ...",
// showing the row (its first 300 characters). The parsed value no longer tells an overflow from
// a CSV file's word "inf", so both are refused; a column declared as a string keeps either text.
// Columns of other types pass through untouched, and the column names and order stay as they
// were.
std::string refuse_infinite_numbers_sql(std::string_view select_sql, std::string_view word);

// The SELECT that refuse_infinite_numbers_sql wrapped, when `sql` is such a wrapping; `sql`
// itself otherwise. The check passes every row through as it is, so whoever reasons about what
// a source reads (which file, how many rows) looks at the read inside it.
std::string_view without_infinite_number_check(std::string_view sql);

}  // namespace sorbel
