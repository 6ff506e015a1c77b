/*
 * Moves tables between DuckDB and a helper process through a temporary Parquet file. For a sink
 * DuckDB writes the file and the helper reads it; for a source the roles are reversed. The two
 * steps share nothing but that file, so the first must finish before the second starts, and the
 * file is removed whether or not they succeed. Argument builders turn the node's settings into the
 * helper's command line, while the API key travels in its environment.
 */
#include "engine/connectors/files/lance_stages.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/files/file_placing.h"
#include "engine/connectors/files/helper_processes.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// An empty string counts as absent: "region": "" adds no flag, and an empty "api_key" falls back
// to the inherited one.
std::optional<std::string> lance_optional_text(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// What the helper gets beyond the environment every child gets: the DuckDB program the run uses
// (the helper writes its Parquet files with it) and the API key, which no other child sees. The
// node's key wins; without one, the key this process was given passes on.
std::vector<std::string> helper_environment(const NativeCall& call, const Json& settings) {
  std::vector<std::string> env{"SORBEL_DUCKDB_BIN=" + call.ctx.duckdb_bin.string()};
  if (auto key = lance_optional_text(settings, "api_key")) env.push_back("SORBEL_LANCE_API_KEY=" + *key);
  else if (const char* inherited = std::getenv("SORBEL_LANCE_API_KEY"))
    env.push_back(std::string("SORBEL_LANCE_API_KEY=") + inherited);
  return env;
}

// Runs the helper; `word` ("lancedb"/"vortex") and `step` ("write"/"read") name its failures.
Result<void> run_lance_helper(const NativeCall& call, const Json& settings, std::vector<std::string> args,
                        std::string_view word, std::string_view step) {
  ChildSpec spec;
  spec.program = resolve_lance_bin();
  spec.args = std::move(args);
  spec.env_set = helper_environment(call, settings);
  // Standard output is dropped; standard error is kept because it becomes the failure message, up
  // to a limit of 4 << 20 = 4,194,304.
  spec.out = ChildOutput::Null;
  spec.err = ChildOutput::Capture;
  spec.err_limit = 4u << 20;
  ChildWatch watch;
  watch.cancel = call.ctx.cancel.get();
  auto ran = run_child(spec, watch);
  if (!ran) {
    return query_error(fmt::format(
        "{}: cannot run sorbel-lance: {} (set SORBEL_LANCE_BIN or bundle the sidecar)", word,
        errno_text(ran.error().os_error)));
  }
  // Cancellation is tested before success, since a child stopped on request would otherwise be
  // reported as a failed write or read.
  if (ran->end == ChildEnd::Cancelled) return cancelled_error();
  if (!ran->succeeded()) return query_error(fmt::format("{} {}: {}", word, step, trimmed_stderr(ran->err)));
  return {};
}

// A sink: DuckDB exports the upstream relation, the helper reads it.
Result<void> export_and_run_lance(const NativeCall& call, const Json& settings, std::string_view kind,
                              std::string_view word, std::string_view step,
                              std::vector<std::string> (*args)(const Json&, const std::string&)) {
  const std::string relation = json_member_text(settings, "relation");
  TRY_ASSIGN(fs::path handover, create_handover_file(call.database, kind, relation));
  // The steps run in a lambda called on the spot, so an early return from TRY leaves only the
  // lambda and the removal below still happens. In the check, error() is evaluated once per
  // matching column, so a relation without one yields no rows and passes. The LIKE pattern also
  // catches UHUGEINT and nested types such as HUGEINT[].
  auto done = [&]() -> Result<void> {
    // Parquet carries a HUGEINT only as a double: such a column fails by name, not rounded.
    TRY(run_duckdb_cli(
        call.ctx, call.database,
        fmt::format("SELECT error('column ' || column_name || ' is ' || column_type || ', which the Parquet "
                    "hand-over keeps only as a double; cast it to DECIMAL(38,0) or BIGINT first') FROM (DESCRIBE "
                    "SELECT * FROM {0}) WHERE column_type LIKE '%HUGEINT%';\n"
                    "COPY (SELECT * FROM {0}) TO {1} (FORMAT parquet)",
                    quote_ident(relation), handover_sql_literal(handover)),
        false));
    return run_lance_helper(call, settings, args(settings, handover.string()), word, step);
  }();
  // With an error_code, a failed removal neither throws nor replaces the result of the steps.
  std::error_code ec;
  fs::remove(handover, ec);
  return done;
}

// A source: the helper writes the hand-over file, DuckDB loads it into the stage's table.
Result<void> run_lance_and_load(const NativeCall& call, const Json& settings, std::string_view kind,
                           std::string_view word, std::vector<std::string> args_for_handover,
                           fs::path handover) {
  // The helper must finish writing before read_parquet opens the file. If it fails, the load is
  // skipped and a table left by an earlier run stays as it was; otherwise CREATE OR REPLACE swaps
  // in the new rows. The arguments must already name the same file as handover, because nothing
  // here compares them.
  auto done = [&]() -> Result<void> {
    TRY(run_lance_helper(call, settings, std::move(args_for_handover), word, "read"));
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM read_parquet({})",
                                   quote_ident(json_member_text(settings, "node_id")), handover_sql_literal(handover)),
                       false));
    return {};
  }();
  (void)kind;
  std::error_code ec;
  fs::remove(handover, ec);
  return done;
}

// Has the same signature as lance_write_args, so export_and_run_lance can take either as its args
// pointer and call it once the hand-over path is known.
std::vector<std::string> vortex_write_args(const Json& s, const std::string& handover) {
  return {"write-vortex", "--in", handover, "--path", json_member_text(s, "path")};
}

}  // namespace

std::vector<std::string> lance_write_args(const Json& s, const std::string& handover) {
  std::vector<std::string> args{"write", "--uri", json_member_text(s, "uri"), "--table", json_member_text(s, "table"),
                                "--in", handover, "--mode", json_member_text(s, "mode")};
  // The flag and its value are separate arguments, added together or not at all, so the helper
  // never gets --region without a value.
  if (auto region = lance_optional_text(s, "region")) {
    args.push_back("--region");
    args.push_back(*region);
  }
  return args;
}

std::vector<std::string> lance_read_args(const Json& s, const std::string& handover) {
  std::vector<std::string> args{"read", "--uri", json_member_text(s, "uri"), "--table", json_member_text(s, "table"),
                                "--out", handover};
  if (auto region = lance_optional_text(s, "region")) {
    args.push_back("--region");
    args.push_back(*region);
  }
  // Only an integer of 1 or more limits the read: 100 adds "--limit", "100", while 0, -5, 2.5 and
  // "100" add nothing and the read goes out without a limit.
  if (auto it = s.find("limit"); it != s.end() && it->is_number_integer() && it->get<std::int64_t>() >= 1) {
    args.push_back("--limit");
    args.push_back(std::to_string(it->get<std::int64_t>()));
  }
  return args;
}

Result<std::string> run_lancedb_sink(const NativeCall& call) {
  const Json& s = call.settings.get();
  // TRY returns on failure, so the "wrote" summary appears only after both the export and the
  // helper have succeeded.
  TRY(export_and_run_lance(call, s, "lance-snk", "lancedb", "write", lance_write_args));
  return fmt::format("lancedb: wrote {} ({})", json_member_text(s, "table"), json_member_text(s, "mode"));
}

Result<std::string> run_vortex_sink(const NativeCall& call) {
  const Json& s = call.settings.get();
  TRY(export_and_run_lance(call, s, "vortex-snk", "vortex", "write", vortex_write_args));
  return fmt::format("vortex: wrote {}", json_member_text(s, "path"));
}

Result<std::string> run_lancedb_source(const NativeCall& call) {
  const Json& s = call.settings.get();
  // The hand-over file is created here and not in run_lance_and_load because its path has to be in
  // the argument list first. From then on run_lance_and_load is responsible for removing it.
  TRY_ASSIGN(fs::path handover, create_handover_file(call.database, "lance", json_member_text(s, "node_id")));
  TRY(run_lance_and_load(call, s, "lance", "lancedb", lance_read_args(s, handover.string()), handover));
  return fmt::format("lancedb: materialized {} into {}", json_member_text(s, "table"), json_member_text(s, "node_id"));
}

Result<std::string> run_vortex_source(const NativeCall& call) {
  const Json& s = call.settings.get();
  TRY_ASSIGN(fs::path handover, create_handover_file(call.database, "vortex", json_member_text(s, "node_id")));
  // The path goes in twice, once as text for the helper's --out and once for DuckDB's load and the
  // removal; both must come from the same handover.
  TRY(run_lance_and_load(call, s, "vortex", "vortex",
                    {"read-vortex", "--path", json_member_text(s, "path"), "--out", handover.string()}, handover));
  return fmt::format("vortex: materialized {} into {}", json_member_text(s, "path"), json_member_text(s, "node_id"));
}

}  // namespace sorbel
