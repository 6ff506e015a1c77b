// `validate`: checks pipelines without running them; exit 0 all clean, 1 something failed, 2
// the command cannot start.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/maintenance/affected_validation.h"
#include "engine/maintenance/pipeline_validation.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

// Gathers the pipelines to check from paths, from a change between revisions or from the pipelines
// folder, and passes them with the output choice and connection callbacks to validate_pipelines.
// Flags are read in full before any of them is acted on, so their order on the command line
// matters little. Usage and lookup errors give exit code 2, and a failure count above zero gives
// 1.
constexpr std::string_view kValidateUsage =
    "usage: sorbel-runner validate [<file.json> ...] [--pipeline PATH] [--workspace DIR] [--sql]\n"
    "                              [--json | --format json|junit|sarif]\n"
    "       sorbel-runner validate --affected --base <rev> [--head <rev>] [--include-uncertain]\n"
    "\n"
    "Compiles pipelines to SQL without opening a source or writing a sink, and checks\n"
    "each node's properties against its component: known keys, allowed values and\n"
    "required properties. With no path it checks every .json under ./pipelines; with\n"
    "--affected, the pipelines a change since <rev> affects. --sql also binds each SQL\n"
    "node against DuckDB.\n"
    "Exit code: 0 all clean, 1 a pipeline does not compile, 2 usage error.\n";

int validate_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner validate: %s\n", text.c_str());
  return 2;
}

int validate_affected_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner validate --affected: %s\n", text.c_str());
  return 2;
}

}  // namespace

int run_validate_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kValidateUsage);
  ValidateRequest request;
  std::optional<AffectedValidationChoice> affected;
  std::string head;
  bool include_uncertain = false;
  bool json = false;
  std::string format;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--format") {
      if (i + 1 >= args.size()) return validate_refusal("--format needs json, junit or sarif");
      format = args[++i];
      if (format != "json" && format != "junit" && format != "sarif")
        return validate_refusal("unknown --format " + format + ". Use json, junit or sarif.");
    } else if (a == "--sql") {
      request.sql = true;
    } else if (a == "--affected") {
      // Created just once, so `--base main --affected` keeps the base that was read first.
      if (!affected) affected.emplace();
    } else if (a == "--base") {
      // A --base turns on the affected mode by itself. With nothing after it the base is an empty
      // text, which affected_validation_files receives as it is.
      if (!affected) affected.emplace();
      affected->base = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "--head") {
      // Kept in a local until the loop ends, since the affected choice may not exist yet. Neither
      // --head nor --include-uncertain turns the affected mode on.
      head = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "--workspace") {
      // A trailing --workspace still counts: every pipeline then uses the folder set so far.
      const std::filesystem::path earlier = request.workspace.value_or(".");
      request.workspace = i + 1 < args.size() ? std::filesystem::path(args[++i]) : earlier;
    } else if (a == "--include-uncertain") {
      include_uncertain = true;
    } else if (a == "--pipeline") {
      if (i + 1 >= args.size()) return validate_refusal("--pipeline needs a path");
      request.pipelines.push_back(args[++i]);
    } else if (a.starts_with("-")) {
      return validate_refusal("unknown flag " + a);
    } else {
      request.pipelines.push_back(a);
    }
  }
  // junit and sarif are tested before the --json flag, so `--json --format junit` gives JUnit.
  // With none of these the request keeps its default output.
  if (format == "junit")
    request.output = ValidateOutput::Junit;
  else if (format == "sarif")
    request.output = ValidateOutput::Sarif;
  else if (json || format == "json")
    request.output = ValidateOutput::Json;

  if (affected) {
    affected->head = head;
    affected->include_uncertain = include_uncertain;
    auto files = affected_validation_files(request.workspace.value_or("."), *affected);
    if (!files) return validate_affected_refusal(files.error());
    // Files found through the change are added to those named on the command line, so both sets
    // are checked together.
    request.pipelines.insert(request.pipelines.end(), files->begin(), files->end());
    // A change that touches no pipeline is a success, not a usage error, so that a build step on
    // such a change passes. This must come before validate_pipelines is called with an empty list.
    if (request.pipelines.empty()) {
      std::fprintf(stdout, "nothing affected against %s\n", affected->base.c_str());
      return 0;
    }
  } else if (request.pipelines.empty()) {
    // The default folder is relative to the current folder, not to --workspace.
    request.pipelines = list_pipeline_folder("pipelines");
    if (request.pipelines.empty())
      return validate_refusal("no pipeline given and no .json files under ./pipelines");
  }
  // This callback may change the document to fill in its connections, while the one below gets it
  // as const and can only judge it.
  request.merge_connections = [](const std::filesystem::path& workspace, PipelineDoc& doc) {
    return resolve_connection_refs(workspace, doc);
  };
  request.check_connections = [](const std::filesystem::path& workspace, const PipelineDoc& doc) {
    return check_connection_refs(workspace, doc);
  };
  // Text is written and flushed piece by piece as the validation hands it over, so results show
  // while later pipelines are still being checked.
  const std::uint64_t failures = validate_pipelines(request, [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
  return failures > 0 ? 1 : 0;
}

}  // namespace sorbel
