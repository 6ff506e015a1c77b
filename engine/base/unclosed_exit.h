#pragma once
// How the engine asks our DuckDB program to end, once its script has succeeded, without closing
// its database: the environment variable names the database file the program is to leave
// unclosed, so that a value set anywhere else reaches no other database. A variable rather
// than an option, as for row texts, so that any DuckDB program can be given it. Header-only:
// our duckdb program and the engine read the same name.

#include <string_view>

namespace sorbel {

inline constexpr std::string_view kExitUnclosedVariable = "SORBEL_DUCKDB_EXIT_UNCLOSED";

// The first line of a script for our program started with "-open-after-script" whose session
// needs no database file: nothing reads the database after the script or from another process,
// so the program runs the script on the in-memory database it started on (its temporary files
// still in the folder named after the file) and never makes the file. A comment to any other
// DuckDB program, which then opens the file as usual.
inline constexpr std::string_view kInMemoryScriptLine = "-- sorbel: the database stays in memory\n";

}  // namespace sorbel
