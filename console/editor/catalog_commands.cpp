#include "console/editor/catalog_commands.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/run_permission.h"
#include "console/editor/sql_args.h"
#include "console/server/record_answers.h"
#include "console/server/answer_budget.h"
#include "engine/base/json/text.h"
#include "engine/base/files/file_text.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/placeholders/date_tokens.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/doc_writer.h"
#include "engine/exec/engine_context.h"
#include "engine/governance/trust_report.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/catalog_forms.h"
#include "engine/lineage/owner_annotation.h"
#include "engine/lineage/workspace_scan.h"
#include "engine/orchestration/freshness/catalog_view.h"
#include "engine/sqltools/lineage.h"
#include "engine/sqltools/schema_detect.h"

namespace sorbel {

namespace {

constexpr std::string_view kEditorBadRequest = "400 Bad Request";
constexpr std::string_view kEditorServerError = "500 Internal Server Error";

ConsoleResponse editor_catalog_view_answer(const std::filesystem::path& workspace) {
  auto view = catalog_view(workspace);
  if (!view) return answer_records_error(std::string(kEditorServerError), view.error());
  return answer_records_json(catalog_view_to_value(*view));
}

// The tags argument: its text elements in order, anything else skipped; none when "tags" is not
// an array (the rule's tags then stay).
std::optional<std::vector<std::string>> editor_tags_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("tags");
  if (it == args.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const Json& tag : *it)
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  return tags;
}

// A pipeline file kept by the catalog is small, but the editor must not read a huge file into
// memory because a catalog names it.

}  // namespace

ConsoleResponse editor_pipeline_column_lineage(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  WebEditorState& state = call.state;
  auto doc = editor_pipeline_arg(args);
  if (!doc) return answer_json_error(std::string(kEditorBadRequest), doc.error());
  apply_context_vars(doc->nodes, state.workspace);
  const EngineContext ctx = editor_analysis_handle(state, call.caller);
  auto lineage = column_lineage(ctx, *doc);
  if (!lineage) return answer_records_error(std::string(kEditorBadRequest), lineage.error().display());
  Json answer = Json::object();
  for (const auto& [node, columns] : *lineage) {
    Json pairs = Json::array();
    for (const auto& [column, roots] : columns) {
      Json root_list = Json::array();
      for (const RootColumn& root : roots) {
        Json r = Json::object();
        r["node"] = root.node;
        r["column"] = root.column;
        root_list.push_back(std::move(r));
      }
      pairs.push_back(Json::array({column, std::move(root_list)}));
    }
    answer[node] = std::move(pairs);
  }
  return answer_records_json(std::move(answer));
}

ConsoleResponse editor_pipeline_trust_report(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  WebEditorState& state = call.state;
  Json document;
  if (args.is_object())
    if (auto it = args.find("pipeline"); it != args.end()) document = *it;
  if (editor_true_arg(args, "checkDrift")) {
    if (auto doc = pipeline_doc_from_value(document)) {
      substitute_placeholders(doc->nodes, state.workspace);
      const Json resolved = serialize_pipeline_doc(*doc);
      const EngineContext ctx = editor_analysis_handle(state, call.caller);
      return answer_records_json(build_trust_report(resolved, &ctx));
    }
  }
  return answer_records_json(build_trust_report(document, nullptr));
}

ConsoleResponse editor_workspace_catalog(const EditorCommandCall& call) {
  WebEditorState& state = call.state;
  return editor_catalog_view_answer(state.workspace);
}

ConsoleResponse editor_workspace_catalog_rebuild(const EditorCommandCall& call) {
  WebEditorState& state = call.state;
  if (auto built = build_asset_catalog(state.workspace); !built)
    return answer_records_error(std::string(kEditorServerError), built.error());
  return editor_catalog_view_answer(state.workspace);
}

ConsoleResponse editor_workspace_catalog_annotate(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  WebEditorState& state = call.state;
  OwnerAnnotation annotation;
  annotation.name = editor_text_arg(args, "name").value_or("");
  annotation.pipelines = editor_true_arg(args, "pipelines");
  annotation.owner = editor_text_arg(args, "owner");
  annotation.contact = editor_text_arg(args, "contact");
  annotation.description = editor_text_arg(args, "description");
  annotation.tags = editor_tags_arg(args);
  if (auto done = annotate_workspace_owners(state.workspace, annotation); !done) {
    const bool busy = done.error().fault == OwnerAnnotationFault::StoreBusy;
    return answer_records_error(std::string(busy ? kEditorServerError : kEditorBadRequest),
                                done.error().message);
  }
  return editor_catalog_view_answer(state.workspace);
}

ConsoleResponse editor_workspace_catalog_inspect(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  WebEditorState& state = call.state;
  const std::string asset = editor_text_arg(args, "asset").value_or("");
  auto stored = read_asset_catalog(state.workspace);
  if (!stored) return answer_records_error(std::string(kEditorBadRequest), stored.error());
  if (!*stored)
    return answer_records_error(std::string(kEditorBadRequest),
                             "no catalog has been built for this workspace yet");
  const Touch* reader = nullptr;
  for (const Touch& touch : (*stored)->touches) {
    if (touch.asset == asset && touch.componentId.starts_with("src.")) {
      reader = &touch;
      break;
    }
  }
  if (reader == nullptr)
    return answer_records_error(
        std::string(kEditorBadRequest),
        fmt::format("nothing in this workspace READS {}, so there is no node to inspect it through",
                    asset));
  std::optional<std::filesystem::path> file;
  for (const std::filesystem::path& candidate : list_workspace_pipeline_files(state.workspace)) {
    if (candidate.stem().string() == reader->pipelineId) {
      file = candidate;
      break;
    }
  }
  if (!file)
    return answer_records_error(
        std::string(kEditorBadRequest),
        fmt::format("pipeline {} is no longer in this workspace", reader->pipelineId));
  // The pipeline is read whole and parsed to find the node: both are taken from the answer
  // budget first.
  AnswerBuild build(state.answer_budget, fmt::format("the pipeline {}", reader->pipelineId));
  std::error_code size_ec;
  if (auto refused = build.file(std::filesystem::file_size(*file, size_ec))) return std::move(*refused);
  auto text = read_utf8_text_file(*file, kMaxAnsweredFileBytes);
  if (!text) return answer_records_error(std::string(kEditorBadRequest), text.error().reason);
  if (auto refused = build.more(json_text_memory_bound(*text))) return std::move(*refused);
  Json pipeline;
  try {
    pipeline = Json::parse(strip_bom(*text));
  } catch (const Json::exception& e) {
    return answer_records_error(std::string(kEditorBadRequest), e.what());
  }
  const Json* node = nullptr;
  if (pipeline.is_object() && pipeline.contains("nodes") && pipeline["nodes"].is_array()) {
    for (const Json& candidate : pipeline["nodes"]) {
      if (candidate.is_object() && candidate.contains("id") && candidate["id"].is_string() &&
          candidate["id"].get_ref<const std::string&>() == reader->nodeId) {
        node = &candidate;
        break;
      }
    }
  }
  if (node == nullptr)
    return answer_records_error(
        std::string(kEditorBadRequest),
        fmt::format("node {} is no longer in {}", reader->nodeId, reader->pipelineId));
  Json properties;
  if (auto data = node->find("data"); data != node->end() && data->is_object())
    if (auto props = data->find("properties"); props != data->end()) properties = *props;
  const EngineContext ctx = new_run_handle(state.duckdb_program);
  auto probe = autodetect_source_schema(ctx, std::string_view(reader->componentId).substr(4),
                                        properties);
  if (!probe) return answer_records_error("422 Unprocessable Entity", probe.error().display());
  Json names = Json::array();
  for (const Column& column : probe->columns) names.push_back(column.name);
  return answer_records_json(std::move(names));
}

}  // namespace sorbel
