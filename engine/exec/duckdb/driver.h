#pragma once
// Runs SQL through the DuckDB command-line program.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/process/child_process.h"
#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// Runs `sql` as a script (written to the program's standard input) against `database`
// (in-memory when absent); returns standard output. Polls the context's cancel flag while
// waiting and kills the process when it is set.
//
// Errors: Query with the policy screen's message; Config "DuckDB engine isn't installed
// (expected at {}). Open Setup to install it." when the program is missing; Other "could not
// start duckdb: {}" when it cannot be started; Cancelled when the flag was set (the process is
// killed and reaped first); Query duckdb_killed_text (then ": " and DuckDB's trimmed standard
// error when it printed one) when a signal ended DuckDB; Query with DuckDB's trimmed standard
// error (else standard output, else "DuckDB CLI exited with an error") on a non-zero exit. An
// exit code of 0 proves nothing by itself: the script is followed by a statement that writes a
// completion marker into a private folder made for the call (removed before it returns), and
// without the marker the call fails with Query "DuckDB exited without finishing its script: the
// completion marker was not written, ..."; Other when that folder cannot be made. No process
// outlives the call. Thread-safe; any number of calls may run at once. With the context's
// confinement, the program gets the file lists ("-confine", engine/base/files/file_confinement.h) and
// the call's private folder as the one it may write into; a program that cannot hold to them
// fails the call (Query).
Result<std::string> run_duckdb_cli(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view sql, bool json);
// run_duckdb_cli that stops DuckDB once `time_limit` has passed (none: no limit), for calls that
// may wait on something outside the machine. Error: Query "DuckDB did not finish within {n} ms
// and was stopped".
Result<std::string> run_duckdb_cli_within(const EngineContext& ctx, const std::optional<std::string>& database,
                                          std::string_view sql, bool json,
                                          std::optional<std::chrono::steady_clock::duration> time_limit);
// run_duckdb_cli that also hands each piece of standard output to `on_output` as it arrives
// (the bytes as DuckDB wrote them, before invalid UTF-8 is replaced), so that a reader can work
// while DuckDB still prints. The same result and errors.
Result<std::string> run_duckdb_cli_feeding(const EngineContext& ctx, const std::optional<std::string>& database,
                                           std::string_view sql, bool json,
                                           std::function<void(std::string_view)> on_output);
// run_duckdb_cli_feeding in JSON mode for a row stream with `message_column` ("" for none;
// engine/base/row_text_frame.h), for output too large to keep twice: standard output only goes
// to `on_output`, the text a failure takes from standard output taken from `kept_output` instead
// (what the caller keeps of it; null: nothing). On a database and unconfined, the program starts as the run's
// own DuckDB does (script_duckdb_spec) and the script asks for row texts, so that the call takes
// over a program parked on that database, by park_script_duckdb or park_duckdb_row_stream;
// while the database has no file, the session stays in memory. Otherwise the program is given
// the row-texts variable.
Result<void> run_duckdb_row_stream(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view sql, std::string_view message_column,
                                   std::function<void(std::string_view)> on_output,
                                   const std::string* kept_output);
// Starts the DuckDB program of a later run_duckdb_row_stream call on `database` on this thread,
// which then takes it over (base/process/child_process.h), so that the program's start (mostly
// loading DuckDB) overlaps the caller's work meanwhile. The program opens the database only once
// it has its script, so another process may hold the database until then. None without a
// database, when the context confines DuckDB (each confined call's arguments are its own), when
// this thread holds such a program already, or when the program could not be started; the call
// then takes or starts its own.
std::optional<ParkedChild> park_duckdb_row_stream(const EngineContext& ctx, const std::optional<std::string>& database);
// Runs one SQL text to completion against `database` (the SQL travels on standard input, never
// on the argument list); standard output is discarded. `cancel` (may be null) is polled while
// DuckDB runs; once it is set, DuckDB's process group is killed and reaped and the call returns
// Cancelled.
// Errors: Query "duckdb CLI: {}" when the program cannot be started or waited for; Query
// "duckdb statement failed: {}" with the first 500 characters of standard error otherwise,
// led by duckdb_killed_text (and ": " before any standard error) when a signal ended DuckDB, or
// with the missing completion marker's text when DuckDB exited 0 without writing it (as for
// run_duckdb_cli).
Result<void> run_duckdb_sql(const std::filesystem::path& duckdb_bin,
                            const std::filesystem::path& database, std::string_view sql,
                            const std::atomic<bool>* cancel = nullptr);
// run_duckdb_sql in DuckDB's JSON mode, returning standard output (invalid UTF-8 replaced), for
// a script whose last statements report something; the same errors.
Result<std::string> run_duckdb_sql_json(const std::filesystem::path& duckdb_bin,
                                        const std::filesystem::path& database, std::string_view sql,
                                        const std::atomic<bool>* cancel = nullptr);
// How the whole-run script's DuckDB process is started on `database`: the program, arguments
// ("-storage-version v1.5.0 -no-init [-unsigned] -bail -open-after-script") and streams (script
// on standard input, standard output a pipe, standard error captured). The caller sets the script, which may keep the
// session in memory (kInMemoryScriptLine).
ChildSpec script_duckdb_spec(const EngineContext& ctx, const std::filesystem::path& database);

// Starts DuckDB on `database` exactly as the whole-run script of a run on that database starts
// it (the same program, arguments and streams), without its script: the program loads DuckDB
// meanwhile (the database is opened once the script says it needs the file), and the whole-run script, once built on this thread, takes it over
// (see park_child). Errors: Other "could not start duckdb: {}" when it cannot be started.
Result<ParkedChild> park_script_duckdb(const EngineContext& ctx, const std::filesystem::path& database);
// run_duckdb_cli with json, then the rows of the first JSON array printed (empty if none).
Result<std::vector<JsonValue>> duckdb_query_json_rows(const EngineContext& ctx,
                                                      const std::optional<std::string>& database,
                                                      std::string_view sql);
// How a DuckDB program that a signal ended is reported, for every caller that runs one:
// "the DuckDB program was killed by signal 11 (SIGSEGV)" (the name left out for a number
// the C library does not know). A crash is not a statement that failed, and must not read
// like one.
std::string duckdb_killed_text(int signal);

// Whether "-unsigned" is passed to DuckDB: SORBEL_ALLOW_UNSIGNED_EXTENSIONS is 1/true/yes/on
// (trimmed, any case) and the workspace policy allows unsigned extensions. Read at every call.
bool allow_unsigned_extensions();

// What parse_duckdb_json read: every top-level JSON array of the output, in output order, and
// the first error (naming its line and column) when reading stopped early.
struct DuckdbJsonArrays {
  std::vector<std::vector<JsonValue>> arrays;
  std::optional<std::string> error;
};

// Reads DuckDB's JSON output, which holds one document per row-returning statement one after
// another. Top-level values that are not arrays are skipped. The bare tokens NaN, Infinity and
// -Infinity that DuckDB prints for non-finite floats read as those doubles; whoever writes the
// values out again as JSON puts null in their place (see engine/base/json/text.h). Never throws.
DuckdbJsonArrays parse_duckdb_json(std::string_view output);
// One JSON value written by DuckDB (a line of a COPY ... (FORMAT json) file), by the same rules
// (the non-finite tokens included), with only white space around it; nullopt when the text is
// not that.
std::optional<Json> parse_duckdb_json_value(std::string_view text);
// parse_duckdb_json without the error: the arrays read before it.
std::vector<std::vector<JsonValue>> parse_duckdb_json_result(std::string_view output);

// The distinct names of DuckDB's functions, for SQL completion. Computed once per process with
// the first caller's context; a failure gives an empty list, which then stays for the process.
const std::vector<std::string>& list_duckdb_functions(const EngineContext& ctx);

// The error of a row read whose output was not valid JSON. (Non-finite floats, which DuckDB
// prints as bare NaN / Infinity / -Infinity tokens, are read as doubles and never end here.)
EngineError duckdb_json_error(std::string_view parse_error);

// Policy hooks. The workspace policy is wired in here; until it is, these let everything pass:
// the screen refuses nothing, restricted-network mode is off and unsigned extensions are allowed
// by policy (the environment switch still decides).
Result<void> screen_sql_policy_hook(std::string_view sql);
bool restricted_network_mode_hook();
bool policy_allows_unsigned_hook();

}  // namespace sorbel
