#pragma once
// The one-word category of a failure, and the hints that turn opaque DuckDB binder errors
// into sentences a user can act on.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

struct RunDeadline;

// What kind of failure an error text describes. Run results, node statuses and the run log
// carry it as its word (category_word).
enum class ErrorCategory { Cancelled, Timeout, Oom, Disk, Auth, Network, Syntax, Schema, Other };

// "cancelled", "timeout", "oom", "disk", "auth", "network", "syntax", "schema" or "other".
std::string_view category_word(ErrorCategory category);

// The category of any error text; an empty text is Other. Case is ignored for ASCII letters only.
ErrorCategory categorize_error(std::string_view text);

// True when at least one phrase occurs in `text` as a plain byte substring.
bool contains_any_phrase(std::string_view text, std::initializer_list<std::string_view> phrases);

// A hint for a list operation (Explode, Normalize) applied to a column that is not a list,
// read from DuckDB's "'length(<type>)'" binder error; none for other errors or components.
std::optional<std::string> diagnose_list_column_error(std::string_view error, std::string_view sql,
                                                      std::string_view component_id);

// A hint for a CSV read that failed on a ragged row (diagnose_ragged_csv: the file, the line and
// what it holds), or for a column missing because the upstream relation was read from an empty
// JSON file (its only column is "json"); none for any other error.
std::optional<std::string> diagnose_sql_error(std::string_view error, std::string_view sql);

// An error text without the statement excerpt DuckDB adds ("LINE 5: ..." and the caret line
// under it, to the end), trimmed: that excerpt shows the SQL a stage ran, which is the engine's
// own text and not what a person reading the error wrote.
std::string without_statement_excerpt(std::string_view error_text);

// The message that replaces "cancelled" when the run's time limit stopped it: only when the
// step ended cancelled and the deadline has fired. `deadline` may be null (no time limit).
std::optional<std::string> time_limit_message(const std::shared_ptr<RunDeadline>& deadline,
                                              bool cancelled);

}  // namespace sorbel
