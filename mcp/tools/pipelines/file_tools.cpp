/*
 * Answers three read-only questions about pipelines: does one compile, which ones lie in a folder,
 * and what does one file hold. Each handler picks its arguments out of the JSON object, loads
 * through the shared readers and builds a JSON result. A request that cannot be carried out
 * becomes a refusal, while a pipeline that fails its checks is still a normal result with "ok"
 * false. The handlers keep no state between calls, and the row functions at the end publish them
 * with their argument schemas.
 */
#include "mcp/tools/pipelines/file_tools.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/secret_fields.h"
#include "engine/exec/properties/lint.h"
#include "engine/maintenance/pipeline_validation.h"
#include "engine/records/forms/run_forms.h"
#include "mcp/tools/pipelines/file_access.h"
#include "mcp/tools/args.h"
#include "secrets/connection_refs.h"

namespace sorbel::mcp {
namespace {

ToolOutcome file_tool_refusal(std::string text) { return std::unexpected(std::move(text)); }

// The listing entry of one file, or nothing when it is not a readable pipeline-shaped document.
std::optional<Json> listed_pipeline_entry(const std::filesystem::path& file) {
  // A file that cannot be read or parsed is left out without a message, so one broken file does
  // not fail the whole listing.
  auto parsed = read_pipeline_json_file(file, file.string());
  if (!parsed) return std::nullopt;
  const Json& doc = **parsed;
  if (!doc.is_object()) return std::nullopt;
  // The "nodes" array is the only thing that marks a file as a pipeline; name and edges may be
  // missing or of another type. A file holding {"nodes": [{}, {}]} is listed with name "",
  // nodeCount 2 and edgeCount 0.
  auto nodes = doc.find("nodes");
  if (nodes == doc.end() || !nodes->is_array()) return std::nullopt;
  auto name = doc.find("name");
  auto edges = doc.find("edges");
  Json entry = Json::object();
  entry["file"] = shown_path(file);
  entry["name"] = name != doc.end() && name->is_string() ? name->get<std::string>() : std::string();
  entry["nodeCount"] = nodes->size();
  entry["edgeCount"] = edges != doc.end() && edges->is_array() ? edges->size() : std::size_t{0};
  return entry;
}

}  // namespace

// Two forms of the pipeline are used side by side: the parsed doc, into which connections are
// merged, and the raw document as it was loaded. The final check needs both. Failing to load or
// parse is a refusal; everything found after that goes into the result.
ToolOutcome validate_pipeline_tool(const Json& arguments) {
  auto loaded = load_pipeline_arg(arguments);
  if (!loaded) return file_tool_refusal(std::move(loaded.error()));
  auto doc = pipeline_doc_from_arg(*loaded->document);
  if (!doc) return file_tool_refusal(std::move(doc.error()));
  // With a workspace, as a run in it: its connection files are merged, and one that is not
  // there fails the check in the run's words.
  const auto workspace = string_arg(arguments, "workspace");
  PipelineCheck check;
  if (workspace) {
    // The check for absent connection files comes first because the result of the merge is
    // dropped. Its error is kept in check, which then skips the compile below, so the caller gets
    // this one cause and not the errors that follow from it.
    if (auto there = check_connection_refs(*workspace, *doc); !there) check.error = there.error().message();
    else (void)resolve_connection_refs(*workspace, *doc);
  }
  // Runs only when no connection error was recorded, since the assignment replaces the whole
  // check. Without a workspace the current directory stands in for it.
  if (!check.error) check = validate_pipeline_document(*doc, *loaded->document, workspace.value_or("."));
  Json result = Json::object();
  if (check.failed()) {
    result["ok"] = false;
    result["error"] = check.failure_text(doc->nodes);
    // Everything that fails, as `sorbel-runner validate` says it, "Did you mean" included.
    Json errors = Json::array();
    for (std::string& text : check.failure_texts()) errors.push_back(std::move(text));
    result["errors"] = std::move(errors);
  } else {
    result["ok"] = true;
    result["stageCount"] = check.stages.size();
    result["stages"] = stage_sql_list_to_value(check.stages);
  }
  // Findings are added on both outcomes, so a result with "ok" true can carry them too. The member
  // is absent, not an empty array, when there are none.
  if (!check.findings.empty()) {
    Json findings = Json::array();
    for (const Finding& f : check.findings) findings.push_back(finding_to_json(f));
    result["findings"] = std::move(findings);
  }
  return JsonValue(std::move(result));
}

// A given directory wins over workspace. Only the folder itself is read, not its subfolders, and
// entries come in the order the file system yields them, so callers must not expect a sorted list.
ToolOutcome list_pipelines_tool(const Json& arguments) {
  // A workspace's pipelines are in its pipelines/ folder; `directory` lists any folder.
  std::optional<std::string> directory = string_arg(arguments, "directory");
  if (!directory) {
    if (auto workspace = string_arg(arguments, "workspace"))
      directory = (std::filesystem::path(*workspace) / "pipelines").string();
  }
  if (!directory) return file_tool_refusal("missing 'workspace' (or 'directory')");
  std::error_code ec;
  // The error_code form makes a missing or unreadable folder a refusal with the system's reason
  // instead of an exception.
  std::filesystem::directory_iterator it(*directory, ec);
  if (ec) return file_tool_refusal(fmt::format("read_dir {}: {}", *directory, ec.message()));
  Json pipelines = Json::array();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path file = it->path();
    // The comparison is case-sensitive, so "a.JSON" is skipped. A file named just ".json" is
    // skipped as well, because std::filesystem gives such a name no extension.
    if (file.extension() != ".json") continue;
    if (auto entry = listed_pipeline_entry(file)) pipelines.push_back(std::move(*entry));
  }
  Json result = Json::object();
  // The count has to be taken before the move on the next line, which leaves the array emptied.
  result["count"] = pipelines.size();
  result["pipelines"] = std::move(pipelines);
  return JsonValue(std::move(result));
}

ToolOutcome read_pipeline_tool(const Json& arguments) {
  auto path = string_arg(arguments, "path");
  if (!path) return file_tool_refusal("missing 'path'");
  auto parsed = read_pipeline_json_file(*path, *path);
  if (!parsed) return file_tool_refusal(std::move(parsed.error()));
  // The agent is no admin, and what it reads goes into its model's context: secrets are masked,
  // as the console masks them below admin.
  mask_secret_members(**parsed);
  // By now the secrets have been masked in this in-memory value; the file on disk is unchanged.
  // Returning before the mask call would hand out the real values.
  return std::move(*parsed);
}

// The property names must match the keys the handler looks up, or a caller following the schema
// would send arguments that are ignored. Designated initializers must also stay in the order in
// which ToolRow declares its fields.
ToolRow validate_pipeline_tool_row() {
  return {.name = "validate_pipeline",
          .handler = validate_pipeline_tool,
          .description =
              "Compile a pipeline to SQL without running it. Returns the per-stage SQL on success, or a structured error.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "workspace", .type = "string", .description = "Workspace root: check the pipeline as a run in this workspace would see it, its connection files merged (a missing one fails the check) and its context variables known."}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

ToolRow list_pipelines_tool_row() {
  return {.name = "list_pipelines",
          .handler = list_pipelines_tool,
          .description =
              "List pipeline .json files in a directory with their node/edge counts.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root: lists its pipelines/ folder."},
              {.name = "directory", .type = "string", .description = "Any folder to list instead of a workspace's pipelines/ (use instead of 'workspace')."}},
          .choices = {{{"workspace"}, {"directory"}}},
          .read_only = true};
}

// The description tells callers about the *** mask and that it is not written back. Those promises
// are kept by mask_secret_members and check_no_masked_secret, so text and behaviour have to change
// together.
ToolRow read_pipeline_tool_row() {
  return {.name = "read_pipeline",
          .handler = read_pipeline_tool,
          .description =
              "Read and return a pipeline .json file, with every secret shown as \"***\" (secret fields such as password, apiKey, token or Authorization, and credentials inside values such as a URL's password, libpq password=, Bearer tokens and JSON Web Tokens). The files of a workspace's .sorbel folder, secrets files, audit log, run records and saved state are not read. A document that holds *** where a secret belongs is not written back by create_pipeline or update_pipeline: give secrets as ${ENV:KEY} placeholders.",
          .properties = {
              {.name = "path", .type = "string", .description = "Path to the pipeline .json to read.", .required = true}},
          .read_only = true};
}

}  // namespace sorbel::mcp
