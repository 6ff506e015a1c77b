// `test`: runs the pipeline tests of *.test.json files and reports them.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/process/stop_signals.h"
#include "engine/context/process_env.h"
#include "engine/testing/test_command.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

// Collects test files and options, builds a TestCommandHost with what the engine needs from the
// runner, and leaves the run and its exit code to run_test_command. The host carries the DuckDB
// path, the connection lookup, the stop flag and the two output functions. Refusals here go to
// standard error with exit code 2, before a case has started.
constexpr std::string_view kTestUsage =
    "usage: sorbel-runner test [FILE.test.json ...] [--workspace DIR] [--json] [--format json|junit|sarif]\n"
    "       sorbel-runner test [FILE.test.json ...] [--workspace DIR] --update-golden\n"
    "\n"
    "Runs the cases of each test file (default: tests/*.test.json, under --workspace when given)\n"
    "and prints one line per case and a summary, or a report with --json or --format. With\n"
    "--format the per-case lines\n"
    "go to standard error, so standard output holds the report alone; --json prints none.\n"
    "--update-golden records each case's rows as its expected rows instead of checking them.\n"
    "--workspace DIR fills each case from that workspace's connection files, secrets file and\n"
    "context variables, as a run's --workspace does (default: each pipeline's folder).\n"
    "Each case may run for SORBEL_TEST_CASE_TIMEOUT seconds (default 600).\n"
    "Exit codes: 0 every case passed, 1 a case failed, 2 the tests could not run.\n";

int test_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner test: %s\n", text.c_str());
  return 2;
}

// Flushes after each text, so progress shows at once even when the stream is a pipe, and lines
// sent to the two streams keep their order on a shared terminal.
void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int run_test_subcommand(const Args& args) {
  // Help is answered before the DuckDB lookup, so it also works on a machine without DuckDB.
  if (asks_for_help(args)) return print_usage(kTestUsage);
  // The DuckDB program is found before the arguments are read: a runner that cannot find it
  // cannot test anything, whatever was asked.
  auto duckdb = resolve_duckdb_bin(std::nullopt);
  if (!duckdb) return test_refusal(duckdb.error());
  TestCommandOptions options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      options.json = true;
    } else if (a == "--workspace") {
      if (i + 1 >= args.size()) return test_refusal("--workspace needs a folder");
      options.workspace = std::filesystem::path(args[++i]);
    } else if (a == "--update-golden") {
      options.update_golden = true;
    } else if (a == "--format") {
      if (i + 1 >= args.size()) return test_refusal("--format needs json, junit or sarif");
      const std::string& value = args[++i];
      // The name table lives with the engine's reports; an empty result means the name is unknown
      // and is refused here, before a case runs.
      options.format = test_report_format_from_name(value);
      if (!options.format) return test_refusal(fmt::format("unknown --format {}. Use json, junit or sarif.", value));
    } else if (a.starts_with("-")) {
      return test_refusal("unknown flag " + a);
    } else {
      options.paths.emplace_back(a);
    }
  }

  TestCommandHost host;
  host.duckdb_bin = *duckdb;
  // The document comes in by reference that is not const, so resolve_connection_refs can fill in
  // the connections in place.
  host.merge_connections = [](const std::filesystem::path& workspace, PipelineDoc& doc) {
    return resolve_connection_refs(workspace, doc);
  };
  // Ctrl-C and SIGTERM stop the running case (its DuckDB and step children are killed) and the
  // command, which then removes its scratch folder.
  host.stop = std::make_shared<std::atomic<bool>>(false);
  (void)install_stop_signals(host.stop, "sorbel-runner test: stopping; interrupt again to end at once");
  host.out = [](std::string_view text) { write_to(stdout, text); };
  host.err = [](std::string_view text) { write_to(stderr, text); };
  return run_test_command(options, host);
}

}  // namespace sorbel
