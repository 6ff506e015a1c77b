// `review`: what a change to one pipeline does, before it is merged: the static difference of
// two versions, whether each compiles and, on request, a data diff of both versions run without
// their sinks and the schema drift of the after version's sources. Exit 0 reviewed, 1 the after
// version fails (to compile, to run, or drifted in a breaking way), 2 usage or I/O error.

#include <atomic>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/process/stop_signals.h"
#include "engine/governance/review_command.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

constexpr std::string_view kReviewUsage =
    "sorbel-runner review - review a pipeline change before merging it\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner review --before <old.json> --after <new.json> [options]\n"
    "\n"
    "OPTIONS:\n"
    "    --json                 Emit the full report as JSON.\n"
    "    --format <fmt>         Machine-readable report: json, junit or sarif.\n"
    "                           json is the --json document plus a versioned\n"
    "                           findings envelope; junit/sarif are what CI systems\n"
    "                           and Code Scanning read directly.\n"
    "    --data                 Also run both versions and diff the data (per-node\n"
    "                           row counts). Nothing outside the run is changed:\n"
    "                           sinks, code and file steps, AI and other calls that\n"
    "                           can change a service, child pipelines, and the nodes\n"
    "                           that read from them are left out and listed; files\n"
    "                           that kept nodes write (checkpoints) go to a scratch\n"
    "                           folder; no state is saved. Sources are read and\n"
    "                           transforms run. Needs a DuckDB binary.\n"
    "    --drift                Also check the --after version's sources for schema\n"
    "                           drift: read each source's live schema and compare it\n"
    "                           to the declared one. Needs a DuckDB binary.\n"
    "    --duckdb <path>        DuckDB CLI for --data/--drift (else SORBEL_DUCKDB_BIN\n"
    "                           / PATH).\n"
    "    --workspace <dir>      Workspace root for --data/--drift placeholder/secret\n"
    "                           resolution (default: the --before file's directory).\n"
    "\n"
    "Without --data/--drift the review is static and read-only (nothing is executed,\n"
    "no DuckDB binary needed): it reports nodes added/removed/changed, edges, whether\n"
    "the compiled SQL changed, and whether each version still compiles.\n"
    "\n"
    "Exit code: 0 reviewed, 1 the --after version fails to compile (or, with --data,\n"
    "fails to run; with --drift, a source drifted in a breaking way), 2 usage/IO\n"
    "error.";

// The parser returns this either with help set or with both before and after filled in. The
// optionals for DuckDB and the workspace stay empty when not given, and the request then keeps its
// own defaults.
struct ReviewOptions {
  std::optional<std::string> before, after;
  bool json = false;
  // Kept apart from json: --json and --format can both be given, and review_output receives the
  // two and settles the result.
  CheckReportFormat format = CheckReportFormat::Text;
  bool data = false;
  bool drift = false;
  std::optional<std::string> duckdb;
  std::optional<std::string> workspace;
  bool help = false;
};

// Returns 2, the code for usage and I/O errors, so that callers can report and return in one
// statement.
int review_error(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner: %s\n", text.c_str());
  return 2;
}

// Flags may come in any order. Bare words fill the open file slots, before first and then after:
// `a.json b.json` sets both, and `--before a.json b.json` makes b.json the after version. The
// first error ends the parse.
std::expected<ReviewOptions, std::string> parse_review_args(const Args& args) {
  ReviewOptions o;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--before") {
      if (!has_value) return std::unexpected(std::string("--before needs a value"));
      // The next argument is taken as it stands, even when it begins with "-". The has_value test
      // in front keeps the index inside the list.
      o.before = args[++i];
    } else if (a == "--after") {
      if (!has_value) return std::unexpected(std::string("--after needs a value"));
      o.after = args[++i];
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--format") {
      if (!has_value)
        return std::unexpected(std::string("sorbel-runner review: --format needs json, junit or sarif"));
      const std::string& word = args[++i];
      // An unknown name is refused instead of falling back to text, so a CI job that mistypes the
      // format fails and does not go on with a report it cannot read.
      auto named = check_report_format_named(word);
      if (!named)
        return std::unexpected(fmt::format(
            "sorbel-runner review: unknown --format {}. Use json, junit or sarif.", word));
      o.format = *named;
    } else if (a == "--data") {
      o.data = true;
    } else if (a == "--drift") {
      o.drift = true;
    } else if (a == "--duckdb") {
      if (!has_value) return std::unexpected(std::string("--duckdb needs a value"));
      o.duckdb = args[++i];
    } else if (a == "--workspace") {
      if (!has_value) return std::unexpected(std::string("--workspace needs a value"));
      o.workspace = args[++i];
    } else if (a == "-h" || a == "--help") {
      o.help = true;
      // Leaves before the required files are checked, so `review --help` works without them.
      // Arguments after the flag are not looked at.
      return o;
    } else if (a.starts_with("-")) {
      // Comes before the bare-word cases, so a mistyped flag is not taken for a file name while a
      // slot is still free.
      return std::unexpected("unknown argument: " + a);
    } else if (!o.before) {
      o.before = a;
    } else if (!o.after) {
      o.after = a;
    } else {
      // A third bare word, or any bare word once both files are set.
      return std::unexpected("unknown argument: " + a);
    }
  }
  // Can only be checked after the loop, since either file may be given by flag or by position
  // anywhere on the line.
  if (!o.before) return std::unexpected(std::string("--before <file> is required"));
  if (!o.after) return std::unexpected(std::string("--after <file> is required"));
  return o;
}

}  // namespace

// Turns the options into a request, gives the engine the callbacks it needs for live checks, and
// prints the outcome as one text. Exit 2 means there was no outcome at all; 0 and 1 both come with
// a report.
int run_review_command(const Args& args) {
  auto parsed = parse_review_args(args);
  if (!parsed) return review_error(parsed.error());
  const ReviewOptions& o = *parsed;
  // Must come before the files are read from o: when help was asked for, before and after may
  // still be empty.
  if (o.help) {
    std::string usage = std::string(kReviewUsage) + "\n";
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  ReviewRequest request;
  // Neither optional can be empty here, because the parser refuses a command line without both
  // files.
  request.before = *o.before;
  request.after = *o.after;
  request.data = o.data;
  request.drift = o.drift;
  if (o.duckdb) request.duckdb = *o.duckdb;
  if (o.workspace) request.workspace = *o.workspace;
  // Ctrl-C stops the runs and probes once they are about to begin.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The request and the callback below hold the same flag through shared ownership, so it stays
  // alive as long as either of them needs it.
  request.stop = stop;
  LiveCheckHost host;
  host.merge_connections = [](const std::filesystem::path& ws, PipelineDoc& doc) {
    return resolve_connection_refs(ws, doc);
  };
  // Resolves the same kind of connection references as the callback above, but in a document held
  // as plain JSON and not as a PipelineDoc.
  host.merge_json_connections = [](const std::filesystem::path& ws, Json& doc) {
    return resolve_connection_refs_in_json(ws, doc);
  };
  // The signal handler is installed only when the engine calls this. A purely static review that
  // never calls it keeps the default Ctrl-C behaviour. The result is dropped, so the review goes
  // on even if installing fails.
  host.before_live_checks = [stop] {
    (void)install_stop_signals(stop, "sorbel-runner: stopping; interrupt again to end at once");
  };
  auto outcome = run_review(request, host);
  if (!outcome) return review_error(outcome.error());

  // The whole report is built before the first byte is written, and it is written by length.
  const std::string text = review_output(*outcome, o.format, o.json);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Only after_failed decides between 0 and 1; other findings appear in the report without
  // changing the exit code.
  return outcome->after_failed ? 1 : 0;
}

}  // namespace sorbel
