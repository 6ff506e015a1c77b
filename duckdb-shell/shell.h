#pragma once
// The DuckDB command-line program that the engine starts for every SQL step: opens one
// database, runs a script statement by statement and prints row results.

#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorbel::shell {

struct ShellOptions {
  //! Database file, or ":memory:".
  std::string database = ":memory:";
  //! Value of "-storage-version": the storage_compatibility_version the database is opened with.
  std::optional<std::string> storage_version;
  //! "-no-init": accepted for compatibility; the shell never reads a start-up file.
  bool no_init = false;
  //! "-unsigned": allow_unsigned_extensions.
  bool allow_unsigned = false;
  //! "-confine FILE": the session is held to the files FILE lists (duckdb-shell/confinement.h).
  std::optional<std::string> confine;
  //! "-json": row results as JSON arrays of objects.
  bool json = false;
  //! "-bail": stop at the first failing statement.
  bool bail = false;
  //! "-c SQL": the script to run; standard input is then not read. Several -c run in the order
  //! given, in one session, as one script (script_of_commands).
  std::optional<std::string> command;
  //! "-help" or "-h": print the usage instead of running anything.
  bool help = false;
  //! "-version": print "<library version> <source id>" instead of running anything.
  bool version = false;
  //! "-noheader": no line of column names before the rows of a text result.
  bool noheader = false;
  //! "-list": columns of a text result separated by "|" (DuckDB's list mode) instead of a tab.
  bool list = false;
  //! "-csv": a text result as CSV (DuckDB's csv mode): columns separated by ",", a value quoted
  //! with doubled quotes when it holds a comma, a quote or a line break, NULL as an empty field.
  bool csv = false;
  //! "-open-after-script": the database is opened only once the whole script has been read, so
  //! that the program can be started while another process still holds the database.
  bool open_after_script = false;
  //! Once the whole script has succeeded, the program ends without closing the database (its
  //! threads, memory and catalog go with the process), unless the script attached another
  //! database, which is always closed. What the script committed is in the database's
  //! write-ahead log, which DuckDB syncs at each commit. Set when the environment variable of
  //! engine/base/unclosed_exit.h names `database`, not from the command line.
  bool exit_unclosed = false;
  //! With `json`: results printed as row texts where they can be (engine/base/row_text_frame.h),
  //! with the message texts of the column named here (empty: none). Set from the environment
  //! variable of that header, not from the command line, so that the engine can ask any DuckDB
  //! program for it and still read what a program that does not know it prints.
  std::optional<std::string> row_texts;
};

//! The usage the program prints for "-help" and "-h", ending in a line break.
extern const char* const kShellUsage;

//! Reads the command line (without the program name). Flags may be written with one or two
//! dashes and stand anywhere; the first other argument is the database. Returns the message
//! to print for an unknown flag, a flag without its value or a surplus argument.
std::expected<ShellOptions, std::string> parse_shell_args(std::span<const std::string_view> args);

//! The script of two -c commands run one after the other: `first`, its last statement ended (a
//! ";" and a line break added when it has none), then `next`.
std::string script_of_commands(std::string_view first, std::string_view next);

//! Prints what "-version" prints: DuckDB's library version and the source id of its build
//! ("v1.5.6 0b83e5d2f6"), as DuckDB's own program does. Returns the exit code.
int print_version(std::FILE* out, std::FILE* err);

//! Opens the database and runs `script`, one statement at a time, writing results to `out`
//! and DuckDB's error messages (unchanged, one per failing statement) to `err`. Returns the
//! exit code: 0 when every statement succeeded, 1 otherwise. Without `bail` the statements
//! after a failure still run.
int run_script(const ShellOptions& options, std::string_view script, std::FILE* out, std::FILE* err);

//! As run_script for "-open-after-script", the script taken from `read_script` before the
//! database is opened, so that another process may hold the database until the script comes;
//! DuckDB itself starts meanwhile where it can (on an in-memory database, the file attached
//! in its place once the script is in), so that only the opening of the file waits. A script whose
//! first line is kInMemoryScriptLine (engine/base/unclosed_exit.h) stays on that in-memory
//! database and no file is made. A script that asks for row texts (row_texts_script_column,
//! engine/base/row_text_frame.h) is printed as with `json` and `row_texts` set to its column.
//! With `exit_unclosed`, a script that succeeded ends the program as run_script's does.
int run_script_read_first(const ShellOptions& options, const std::function<std::string()>& read_script,
                          std::FILE* out, std::FILE* err);

//! As run_script, the script taken from `read_script` only once the database is open: a caller
//! that starts the program before its script is ready (on standard input) has DuckDB's start
//! and the opening of the database behind it by the time the script comes. When the database
//! cannot be opened, `read_script` is not called.
int run_script_when_open(const ShellOptions& options, const std::function<std::string()>& read_script,
                         std::FILE* out, std::FILE* err);

}  // namespace sorbel::shell
