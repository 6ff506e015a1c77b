/*
 * Prepares a pipeline for static analysis and answers two questions with it: where its columns
 * come from, and whether it holds together without being run. Both handlers start with the same
 * loading step, which reads the pipeline and, given a workspace, makes that the working folder and
 * fills in the document. Later steps take the folder from the process rather than from the
 * argument, so they must run after loading and while its result is alive. The lineage map is then
 * turned into JSON, to which the verification adds the compile result and the structural risks.
 */
#include "mcp/tools/lineage/lineage_tools.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/context/placeholders/date_tokens.h"
#include "engine/exec/engine_context.h"
#include "engine/governance/structural_findings.h"
#include "engine/sqltools/lineage.h"
#include "engine/sqltools/sql_export.h"
#include "secrets/connection_refs.h"

namespace sorbel::mcp {

// Constant-initialized from a literal, so a row built during static initialization in another file
// can already read it. The `extern` declaration in the header is what gives this const object
// external linkage.
const char* const kLineageWorkspaceText =
    "Workspace root, as the run tools take it: relative source paths are read inside this folder, not the "
    "server's working folder, and the workspace's connections and context variables are filled in.";

// The order matters: the pipeline is loaded first, so a relative `path` is looked up in the folder
// the server was in before the call, and the workspace is entered only afterwards. The merging and
// filling are applied to `doc`, while `loaded` keeps the JSON that the structural check reads.
std::expected<LineageInput, std::string> load_lineage_input(const Json& arguments) {
  auto loaded = load_pipeline_arg(arguments);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto doc = pipeline_doc_from_arg(*loaded->document);
  if (!doc) return std::unexpected(std::move(doc.error()));
  LineageInput input{std::move(*loaded), std::move(*doc), std::nullopt};
  if (auto workspace = string_arg(arguments, "workspace")) {
    // Named absolutely, the workspace names the same folder from inside it.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(*workspace), ec);
    if (ec) return std::unexpected(fmt::format("workspace: cannot enter {}: {}", *workspace, ec.message()));
    auto inside = WorkingFolderScope::enter(folder);
    if (!inside) return std::unexpected(std::move(inside.error()));
    // The scope moves into the result, so the folder stays entered after this function returns,
    // for as long as the caller holds the input.
    input.inside.emplace(std::move(*inside));
    // Reading must not need the run's secrets: a connection that cannot be merged here is left
    // as written, and the source then says what it lacks.
    (void)resolve_connection_refs(folder, input.doc);
    substitute_placeholders(input.doc.nodes, folder);
  }
  return input;
}

EngineContext lineage_run_handle(const Json& arguments) {
  // With a workspace the call works inside it (load_lineage_input entered it).
  std::optional<std::filesystem::path> workspace;
  std::error_code ec;
  // The argument only tells whether there is a workspace. A relative one such as `ws` must not be
  // applied a second time: from inside that folder it would mean `ws/ws`.
  if (string_arg(arguments, "workspace")) workspace = std::filesystem::current_path(ec);
  return analysis_run_handle(arguments, workspace);
}

Result<ColumnLineage> resolve_lineage(const Json& arguments, const PipelineDoc& doc) {
  return column_lineage(lineage_run_handle(arguments), doc);
}

// Takes the map by value so that its strings can be moved into the JSON; a caller that still needs
// its lineage has to pass a copy. Node ids are map keys, hence const, and are copied.
Json lineage_roots(ColumnLineage lineage) {
  Json view = Json::object();
  for (auto& [node, columns] : lineage) {
    Json list = Json::array();
    for (auto& [column, roots] : columns) {
      Json root_list = Json::array();
      for (RootColumn& root : roots) {
        Json r = Json::object();
        r["node"] = std::move(root.node);
        r["column"] = std::move(root.column);
        root_list.push_back(std::move(r));
      }
      Json entry = Json::object();
      entry["column"] = std::move(column);
      entry["roots"] = std::move(root_list);
      list.push_back(std::move(entry));
    }
    view[node] = std::move(list);
  }
  return view;
}

ToolOutcome pipeline_lineage_tool(const Json& arguments) {
  auto input = load_lineage_input(arguments);
  if (!input) return std::unexpected(std::move(input.error()));
  std::optional<std::filesystem::path> workspace;
  std::error_code ec;
  if (string_arg(arguments, "workspace")) workspace = std::filesystem::current_path(ec);
  // The report carries the gaps beside the map, which `resolve_lineage` does not hand out, hence
  // the direct call.
  auto report = column_lineage_report(analysis_run_handle(arguments, workspace), input->doc);
  if (!report) return std::unexpected(report.error().display());
  // What could not be resolved is said, and the answer is not ok while anything is.
  Json unresolved = Json::array();
  for (const LineageGap& gap : report->gaps)
    unresolved.push_back(Json{{"node", gap.node}, {"column", gap.column}, {"reason", gap.reason}});
  Json result = Json::object();
  // With even one gap `ok` is false, yet the lineage that was resolved is still returned next to
  // the list of gaps.
  result["ok"] = report->gaps.empty();
  result["lineage"] = lineage_roots(std::move(report->lineage));
  result["unresolved"] = std::move(unresolved);
  return result;
}

// Once the input is loaded, a failed check is recorded instead of ending the call, so a pipeline
// that does not compile still gets its risks listed. For such a pipeline `compile.ok` and
// `lineageResolved` are false, `lineage` is null and there is no `lineageError`.
ToolOutcome verify_pipeline_tool(const Json& arguments) {
  auto input = load_lineage_input(arguments);
  if (!input) return std::unexpected(std::move(input.error()));

  Json compile = Json::object();
  auto stages = export_pipeline_sql(input->doc);
  compile["ok"] = stages.has_value();
  if (stages)
    compile["stageCount"] = static_cast<std::uint64_t>(stages->size());
  else
    compile["error"] = stages.error().display();

  // Lineage is asked only of a pipeline that compiles: it builds the same plan and would
  // only fail the same way, or on a source it cannot read, which a run could not read either.
  Json lineage = nullptr;
  bool resolved = false;
  std::optional<std::string> lineage_error;
  if (stages) {
    if (auto map = resolve_lineage(arguments, input->doc)) {
      lineage = lineage_roots(std::move(*map));
      resolved = true;
    } else {
      lineage_error = map.error().message();
    }
  }

  bool has_error = false;
  Json risks = Json::array();
  for (const StructuralRisk& risk : structural_findings(*input->loaded.document)) {
    // Only a risk of severity Error fails the verdict; the others are listed while `ok` can stay
    // true.
    has_error = has_error || risk.severity == RiskSeverity::Error;
    risks.push_back(structural_risk_to_value(risk));
  }

  Json verdict = Json::object();
  // Compile success is tested by itself because a failed compile skips the lineage step and so
  // leaves `lineage_error` empty.
  verdict["ok"] = stages.has_value() && !has_error && !lineage_error;
  verdict["mode"] = "static";
  verdict["executed"] = false;
  verdict["compile"] = std::move(compile);
  verdict["lineageResolved"] = resolved;
  verdict["lineage"] = std::move(lineage);
  if (lineage_error) verdict["lineageError"] = *lineage_error;
  verdict["risks"] = std::move(risks);
  return verdict;
}

ToolRow pipeline_lineage_tool_row() {
  return {.name = "pipeline_lineage",
          .handler = pipeline_lineage_tool,
          .description =
              "Resolve column-level lineage for a pipeline: for each node, map its output columns back to the source columns its SQL reads (a column the query makes up has no roots). What cannot be resolved (a column a source does not have, one that could come from several inputs, a node whose columns cannot be told without running it) is listed in `unresolved`, and `ok` is then false. A `*` is expanded to the columns of its input: a source's declared schema, or the columns DuckDB reads from a source file it can read itself; a source that cannot be read is an error saying so. Read-only (writes nothing); needs a DuckDB binary.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."},
              {.name = "workspace", .type = "string", .description = kLineageWorkspaceText}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

ToolRow verify_pipeline_tool_row() {
  return {.name = "verify_pipeline",
          .handler = verify_pipeline_tool,
          .description =
              "Check a pipeline without running it: compiles it to SQL, resolves column lineage, and reports structural risks (joins without keys, unconnected nodes, sink with no input, no sink). Returns one pass/fail verdict an agent can act on; a source whose file cannot be read fails it, with the reason in 'lineageError'. Read-only; writes nothing.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "duckdb", .type = "string", .description = "DuckDB CLI path for lineage resolution. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."},
              {.name = "workspace", .type = "string", .description = kLineageWorkspaceText}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

}  // namespace sorbel::mcp
