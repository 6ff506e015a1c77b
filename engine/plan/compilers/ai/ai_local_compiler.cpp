/*
 * Turns a node of one of four AI steps into a native stage. compile_ai_local_step picks a settings
 * builder by component id, the builder checks the properties and returns a JSON object, and that
 * object is stored on the stage with its kind. Three builders start from row_step_settings, which
 * demands a main input and records the node id and upstream; the jq compiler starts from it too.
 * Text search makes its own object instead, with the relation under "input". The stage is written
 * only after a builder succeeds, so an error leaves it as the caller passed it.
 */
#include "engine/plan/compilers/ai/ai_local_compiler.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/builders/builder_helpers.h"
#include "engine/doc/node_props.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/compile_helpers.h"

namespace sorbel {

namespace {

// "_fts_" and the node id with every character but an ASCII letter or digit made "_".
std::string text_search_staging_table(std::string_view node_id) {
  // The id "n-1.b" gives "_fts_n_1_b". The loop goes byte by byte, so a character of two UTF-8
  // bytes becomes two underscores.
  std::string out = "_fts_";
  for (char c : node_id) out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  return out;
}

// The checks run in a fixed order (input, id column, text columns, query) and the first one that
// fails is the error reported.
Result<Json> text_search_settings(const PipelineNode& node, std::string_view id, const Json& props,
                                  const NodeInputs& inputs) {
  // Wraps each message with the node's label and id; the row steps' missing-input error carries
  // the component id alone.
  auto refuse = [&](std::string_view message) { return config_error(compile_error_text(node, id, message)); };
  auto input = main_input_relation(inputs);
  if (!input) return refuse(missing_input_error(id));
  auto id_column = prop_non_empty_text(props, "idColumn");
  if (!id_column) return refuse("Text Search needs an id column (unique per row)");
  std::vector<std::string> text_columns = prop_text_list(props, "textColumns");
  if (text_columns.empty()) return refuse("Text Search needs at least one text column to index");
  auto query = prop_non_empty_text(props, "query");
  if (!query) return refuse("Text Search needs a query string");
  Json s = Json::object();
  // A topK of 0, or one that does not read as an unsigned number, leaves "top_k" out altogether,
  // so whoever reads the settings must cope without the key.
  if (auto k = value_as_u64(find_prop(props, "topK")); k && *k > 0) s["top_k"] = *k;
  s["input"] = *input;
  s["id_column"] = *id_column;
  s["text_columns"] = text_columns;
  s["query"] = *query;
  s["output_column"] = prop_non_empty_text_or(props, "outputColumn", "score");
  s["index_name"] = text_search_staging_table(node.id);
  // Without the fts extension the step builds its own index (engine/code/ai/text_search_layer.h).
  if (node_extension_route(id, props).route == ExtensionRoute::Layer) s["layer"] = true;
  return s;
}

Result<Json> pii_settings(const PipelineNode& node, std::string_view id, const Json& props, const NodeInputs& inputs) {
  TRY_ASSIGN(Json s, row_step_settings(node, id, inputs));
  const std::string input_column = prop_non_empty_text_or(props, "inputColumn", "text");
  s["input_column"] = input_column;
  // Falls back to the resolved input column: with neither property set both names are "text", and
  // with only inputColumn "body" both are "body".
  s["output_column"] = prop_non_empty_text_or(props, "outputColumn", input_column);
  // Comma-separated text only: a list of another shape selects every type.
  const Json* types = find_prop(props, "types");
  s["types"] = types && types->is_string() ? prop_string_list(props, "types") : std::vector<std::string>{};
  return s;
}

Result<Json> chunk_settings(const PipelineNode& node, std::string_view id, const Json& props, const NodeInputs& inputs) {
  TRY_ASSIGN(Json s, row_step_settings(node, id, inputs));
  // textColumn is consulted only when inputColumn is absent or not a text. An empty inputColumn
  // ends the search, and the default "text" is used even if textColumn is filled.
  std::string input_column = json_get_string(props, "inputColumn")
                                 .or_else([&] { return json_get_string(props, "textColumn"); })
                                 .value_or("");
  s["input_column"] = input_column.empty() ? std::string("text") : input_column;
  s["output_column"] = prop_non_empty_text_or(props, "outputColumn", "chunk");
  s["mode"] = prop_non_empty_text_or(props, "mode", "explode");
  auto size = value_as_u64(find_prop(props, "chunkSize"));
  // A size of 0 is treated like a missing one and becomes 1000, so the setting is never zero.
  s["chunk_size"] = size && *size > 0 ? *size : std::uint64_t{1000};
  // Unlike the size, an overlap of 0 is a real choice and is kept; only a value that does not read
  // as an unsigned number becomes 100.
  s["chunk_overlap"] = value_as_u64(find_prop(props, "chunkOverlap")).value_or(100);
  return s;
}

Result<Json> dedupe_settings(const PipelineNode& node, std::string_view id, const Json& props,
                             const NodeInputs& inputs) {
  TRY_ASSIGN(Json s, row_step_settings(node, id, inputs));
  s["embedding_column"] = prop_non_empty_text_or(props, "embeddingColumn", "embedding");
  const Json* threshold = find_prop(props, "threshold");
  // Only a JSON number counts: 1 is stored as 1.0, while the text "0.9" is ignored and gives 0.95.
  s["threshold"] = threshold && threshold->is_number() ? threshold->get<double>() : 0.95;
  return s;
}

}  // namespace

// Returns an object the caller goes on filling, so the keys "node_id" and "upstream" are taken
// before a step adds its own.
Result<Json> row_step_settings(const PipelineNode& node, std::string_view component_id, const NodeInputs& inputs) {
  auto main = main_input_relation(inputs);
  if (!main) return config_error(fmt::format("{}: upstream input required", component_id));
  Json s = Json::object();
  s["node_id"] = node.id;
  s["upstream"] = *main;
  return s;
}

Result<void> compile_ai_local_step(const PipelineNode& node, std::string_view component_id, const Json& props,
                                   const NodeInputs& inputs, PlanStage& stage) {
  Json settings;
  std::string_view kind;
  if (component_id == "xf.ai.text_search") {
    // Assigns to the outer variable and returns at once on error, before the stage is touched
    // below.
    TRY_ASSIGN(settings, text_search_settings(node, component_id, props, inputs));
    kind = "run_ai_text_search";
  } else if (component_id == "xf.ai.pii") {
    TRY_ASSIGN(settings, pii_settings(node, component_id, props, inputs));
    kind = "run_ai_pii";
  } else if (component_id == "xf.ai.chunk") {
    TRY_ASSIGN(settings, chunk_settings(node, component_id, props, inputs));
    kind = "run_ai_chunk";
  } else if (component_id == "xf.ai.dedupe") {
    TRY_ASSIGN(settings, dedupe_settings(node, component_id, props, inputs));
    kind = "run_ai_dedupe";
  } else {
    return config_error(fmt::format("{}: not an AI step this compiler knows", component_id));
  }
  // The caller's stage may already hold SQL; a native stage here must have none, so the text is
  // cleared as the settings are moved in.
  stage.sql.clear();
  stage.native = NativeStage{std::string(kind), JsonValue(std::move(settings))};
  return {};
}

}  // namespace sorbel
