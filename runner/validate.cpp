// `validate`: checks pipelines without running them; exit 0 all clean, 1 something failed, 2
// the command cannot start.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/text.h"
#include "engine/lineage/affected_command.h"
#include "engine/maintenance/pipeline_validation.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

int validate_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner validate: %s\n", text.c_str());
  return 2;
}

int validate_affected_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner validate --affected: %s\n", text.c_str());
  return 2;
}

struct AffectedChoice {
  std::optional<std::string> base;  // set: affected mode
  std::string head;
  bool include_uncertain = false;
};

// Adds the working-tree files of the pipelines a change since the base affects to `pipelines`.
// Returns an exit code when the command ends here: 2 when the selection cannot be made or is
// incomplete (a clean report over part of it would be a false all-clear), 0 when nothing is
// affected and no pipeline was named.
std::optional<int> add_affected_pipelines(const AffectedChoice& choice,
                                          const std::filesystem::path& workspace,
                                          std::vector<std::string>& pipelines) {
  if (trim_view(*choice.base).empty()) return validate_affected_refusal("--base <rev> is required");
  if (!trim_view(choice.head).empty())
    return validate_affected_refusal(
        "--head names a committed revision, which has no files on disk to validate. Check it "
        "out and pass --base only.");
  auto result = run_affected_command(workspace, *choice.base, "", choice.include_uncertain);
  if (!result) return validate_affected_refusal(result.error());
  AffectedFiles chosen = affected_pipeline_files(*result);
  if (!chosen.missing.empty())
    return validate_affected_refusal(fmt::format(
        "selected but could not be located: {}. Refusing rather than reporting a clean run.",
        fmt::join(chosen.missing, ", ")));
  pipelines.insert(pipelines.end(), chosen.files.begin(), chosen.files.end());
  // A pipeline file broken in the working tree reads as deleted; it must fail here, not pass
  // unseen.
  for (std::string& file : unreadable_pipeline_files(*result, workspace))
    pipelines.push_back(std::move(file));
  if (pipelines.empty()) {
    std::fprintf(stdout, "nothing affected against %s\n", choice.base->c_str());
    return 0;
  }
  return std::nullopt;
}

}  // namespace

int run_validate_command(const Args& args) {
  ValidateRequest request;
  AffectedChoice affected;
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
      if (!affected.base) affected.base = std::string();
    } else if (a == "--base") {
      affected.base = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "--head") {
      affected.head = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "--workspace") {
      // A trailing --workspace still counts: every pipeline then uses the folder set so far.
      const std::filesystem::path earlier = request.workspace.value_or(".");
      request.workspace = i + 1 < args.size() ? std::filesystem::path(args[++i]) : earlier;
    } else if (a == "--include-uncertain") {
      affected.include_uncertain = true;
    } else if (a == "--pipeline") {
      if (i + 1 >= args.size()) return validate_refusal("--pipeline needs a path");
      request.pipelines.push_back(args[++i]);
    } else if (a.starts_with("-")) {
      return validate_refusal("unknown flag " + a);
    } else {
      request.pipelines.push_back(a);
    }
  }
  if (format == "junit")
    request.output = ValidateOutput::Junit;
  else if (format == "sarif")
    request.output = ValidateOutput::Sarif;
  else if (json || format == "json")
    request.output = ValidateOutput::Json;

  if (affected.base) {
    if (auto code = add_affected_pipelines(affected, request.workspace.value_or("."),
                                           request.pipelines))
      return *code;
  } else if (request.pipelines.empty()) {
    request.pipelines = list_pipeline_folder("pipelines");
    if (request.pipelines.empty())
      return validate_refusal("no pipeline given and no .json files under ./pipelines");
  }
  request.merge_connections = [](const std::filesystem::path& workspace, PipelineDoc& doc) {
    return resolve_connection_refs(workspace, doc);
  };
  const std::uint64_t failures = validate_pipelines(request, [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
  return failures > 0 ? 1 : 0;
}

}  // namespace sorbel
