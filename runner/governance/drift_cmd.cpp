// `drift`: compares the declared schema of every source of one pipeline with the live schema of
// its real data. Exit 0 no breaking drift, 1 a declared column is missing or changed type, 2 the
// check could not be made.

#include <atomic>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/process/stop_signals.h"
#include "engine/governance/drift_command.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

// Ends without a line feed; run_drift_command adds one when it prints the text.
constexpr std::string_view kDriftUsage =
    "sorbel-runner drift - detect schema drift in a pipeline's sources\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner drift --pipeline <file.json> [options]\n"
    "\n"
    "OPTIONS:\n"
    "    --json                 Emit the full report as JSON.\n"
    "    --workspace <dir>      Workspace root for placeholder/secret resolution\n"
    "                           (default: the pipeline file's directory).\n"
    "    --duckdb <path>        DuckDB CLI (else SORBEL_DUCKDB_BIN / PATH).\n"
    "\n"
    "For each source node that declares a schema, the live schema is read from the\n"
    "real data (the same path the Autodetect button uses) and compared to the\n"
    "declared one. Reports missing columns (the source no longer provides a declared\n"
    "column), added columns (present in the source but not declared), and type\n"
    "changes. Database / REST / streaming sources whose schema cannot be introspected\n"
    "are reported but do not affect the verdict.\n"
    "\n"
    "Exit code: 0 no breaking drift, 1 a declared column is missing or changed type,\n"
    "2 usage/IO error.";

// An empty optional means the option was not given, so run_drift_command leaves that field of the
// request at its own default.
struct DriftArgs {
  std::optional<std::string> pipeline;
  std::optional<std::string> workspace;
  std::optional<std::string> duckdb;
  bool json = false;
  bool help = false;
};

// Returns the exit code for "the check could not be made", so a caller can report and leave in one
// statement.
int drift_error(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner: %s\n", text.c_str());
  return 2;
}

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Reads from index 2, after the program name and the command word, and stops at the first error. A
// missing pipeline is not an error here; the caller checks for it after the help case.
std::expected<DriftArgs, std::string> parse_drift_args(const Args& args) {
  DriftArgs out;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like, so `--pipeline --json` sets the pipeline to
    // "--json". Since i is captured by reference, the increment also makes the loop skip the
    // value, while a stays bound to the flag for the error text.
    auto value = [&](std::optional<std::string>& slot) -> std::expected<void, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
      slot = args[++i];
      return {};
    };
    if (a == "--pipeline" || a == "--workspace" || a == "--duckdb") {
      auto& slot = a == "--pipeline" ? out.pipeline : a == "--workspace" ? out.workspace : out.duckdb;
      if (auto set = value(slot); !set) return std::unexpected(set.error());
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "-h" || a == "--help") {
      out.help = true;
      // Returns at once, so arguments after the help flag are not looked at; an unknown one before
      // it is still an error.
      return out;
    } else if (!a.starts_with("-") && !out.pipeline) {
      // A bare word counts only while no pipeline is set: `b.json --pipeline c.json` ends with
      // c.json, but `--pipeline c.json b.json` is refused at b.json.
      out.pipeline = a;
    } else {
      return std::unexpected("unknown argument: " + a);
    }
  }
  return out;
}

}  // namespace

int run_drift_command(const Args& args) {
  auto parsed = parse_drift_args(args);
  if (!parsed) return drift_error(parsed.error());
  if (parsed->help) {
    print_out(std::string(kDriftUsage) + "\n");
    return 0;
  }
  if (!parsed->pipeline) return drift_error("--pipeline <file.json> is required");

  DriftRequest request;
  request.pipeline = *parsed->pipeline;
  if (parsed->workspace) request.workspace = *parsed->workspace;
  if (parsed->duckdb) request.duckdb = *parsed->duckdb;
  // Ctrl-C stops the probes (and the DuckDB they started) once they are about to begin.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The request and the before_live_checks callback share ownership of this flag, so a signal
  // handler set up there works on the same flag the check reads.
  request.stop = stop;
  LiveCheckHost host;
  host.merge_connections = [](const std::filesystem::path& ws, PipelineDoc& doc) {
    return resolve_connection_refs(ws, doc);
  };
  host.before_live_checks = [stop] {
    (void)install_stop_signals(stop, "sorbel-runner: stopping; interrupt again to end at once");
  };
  auto outcome = run_drift_check(request, host);
  if (!outcome) return drift_error(outcome.error());

  // The report is printed before the verdict is turned into an exit code, so exit 1 comes with the
  // full report too.
  print_out(parsed->json ? drift_json(*outcome) : drift_text(*outcome));
  std::fflush(stdout);
  return drift_is_breaking(*outcome) ? 1 : 0;
}

}  // namespace sorbel
