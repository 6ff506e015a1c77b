#pragma once
// How the engine asks our DuckDB program to end, once its script has succeeded, without closing
// its database: the environment variable names the database file the program is to leave
// unclosed, so that a value set anywhere else reaches no other database. A variable rather
// than an option, as for row texts, so that any DuckDB program can be given it. Header-only:
// our duckdb program and the engine read the same name.

#include <string_view>

namespace sorbel {

inline constexpr std::string_view kExitUnclosedVariable = "SORBEL_DUCKDB_EXIT_UNCLOSED";

}  // namespace sorbel
