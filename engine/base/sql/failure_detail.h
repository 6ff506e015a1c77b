#pragma once
// Statements that run only when the statement before them failed: the detail of a failure,
// found after it by a query that a sound run never pays for. A check raised inside a write
// fails the write where the value is, and knows the row's place only once it has failed: the
// failing path numbers the rows again and raises the same check naming the row.
//
// Our duckdb program runs a statement marked by on_failure_statement only after the last
// unmarked statement before it failed, the marked statements in order up to the first that
// fails, and reports that one's error in place of the failed statement's own (the statement's
// own when none fails); after a statement that succeeds it skips them. Marked statements end
// the SQL of a stage: what judges how a stage reads its rows (run_keeps_insertion_order) reads
// the SQL before them (sql_before_failure_detail).

#include <string>
#include <string_view>

namespace sorbel {

inline constexpr std::string_view kOnFailureMark = "/* sorbel: when the statement before failed */";

// `statement` (one statement, without its ";") marked: the mark after its first word, where
// the statement's text, which starts at its first token, holds it.
std::string on_failure_statement(std::string_view statement);

// Whether the text of one statement (from its first token) is marked.
bool is_on_failure_statement(std::string_view statement);

// The part of `sql` before its first marked statement (all of it when none is marked).
std::string_view sql_before_failure_detail(std::string_view sql);

}  // namespace sorbel
