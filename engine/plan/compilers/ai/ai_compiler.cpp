/*
 * Turns an AI node's properties into the settings object of a native stage, one stage kind for
 * each of three steps. compile_ai_request_stage calls compile_ai_step and wraps its result as a
 * plan stage. compile_ai_step checks the upstream and the API key, fills the shared settings
 * through ai_common_settings, adds those of the step itself and then declares the endpoint's host.
 * That declaration reads the finished settings, so it has to come after the base URL and endpoint
 * path are set and before the object is moved into the stage.
 */
#include "engine/plan/compilers/ai/ai_compiler.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/readers/host_reach.h"
#include "engine/readers/http_options.h"

namespace sorbel {

namespace {

// Starting from Json::array() makes an empty list come out as [] and not as null.
Json ai_list_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

Json ai_optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// "inputColumn", else "textColumn" when "inputColumn" is absent; "text" when the one taken is
// not a non-empty string.
std::string ai_input_column(const Json& props, bool text_column_fallback) {
  const Json* input = find_prop(props, "inputColumn");
  if (!input && text_column_fallback) input = find_prop(props, "textColumn");
  return input && input->is_string() && !input->get_ref<const std::string&>().empty() ? input->get<std::string>()
                                                                                      : std::string("text");
}

// The members the three steps read alike: budget, checkpoints, endpoint and pacing.
void ai_common_settings(const PipelineNode& node, const std::string& upstream, const Json& props, Json& s) {
  s["node_id"] = node.id;
  s["upstream"] = upstream;
  Json budget = Json::object();
  // Limits and prices are copied as given, with no check of their type or range. A key the node
  // does not set is left out of the budget and gets no default here.
  for (const char* key : {"maxRequests", "maxInputTokens", "maxOutputTokens", "maxEstimatedCostUsd",
                          "inputUsdPerMillionTokens", "outputUsdPerMillionTokens"})
    if (const Json* v = find_prop(props, key)) budget[key] = *v;
  s["budget"] = std::move(budget);
  s["checkpoint"] = prop_bool(props, "checkpoint", false);
  s["checkpoint_key"] = ai_list_json(prop_text_list(props, "checkpointKey"));
  s["checkpoint_fingerprint"] = ai_list_json(prop_text_list(props, "checkpointFingerprint"));
  Json headers = Json::array();
  for (const auto& [name, value] : http_headers_option(props)) headers.push_back(Json::array({name, value}));
  s["headers"] = std::move(headers);
  s["endpoint_path"] = ai_optional_json(prop_non_empty_text(props, "endpointPath"));
  // An absent, unreadable or zero value becomes 1, so the step is never told to run with no
  // requests in flight.
  s["concurrency"] = std::max<std::uint64_t>(value_as_u64(find_prop(props, "concurrency")).value_or(1), 1);
  // Unlike concurrency, an explicit 0 is kept and means no retries; only an absent or unreadable
  // value becomes 3. Larger numbers are capped at the 32-bit maximum.
  s["max_retries"] = std::min<std::uint64_t>(value_as_u64(find_prop(props, "maxRetries")).value_or(3), UINT32_MAX);
}

// The URL the step posts every request to (ai_endpoint_url, as the step builds it), with the API
// key and any credential header of the node's own.
void declare_ai_endpoint(const Json& props, const Json& s, std::string_view default_path) {
  // Both "endpoint_path" and "base_url" must already be in s: indexing a const Json by a missing
  // key is undefined behaviour, and get_ref throws if the base URL is not a string.
  const std::optional<std::string> path =
      s["endpoint_path"].is_string() ? std::optional<std::string>(s["endpoint_path"].get<std::string>()) : std::nullopt;
  declare_url_host(ai_endpoint_url(s["base_url"].get_ref<const std::string&>(), path, default_path), "baseUrl",
                   credential_names({"apiKey", header_credential(http_headers_option(props))}));
}

}  // namespace

// Keep this list in step with compile_ai_step, which tests for classify and embed by id and
// compiles any other id as the LLM step.
bool is_ai_request_step(std::string_view id) { return id == "xf.ai.llm" || id == "xf.ai.classify" || id == "xf.ai.embed"; }

Result<NativeStage> compile_ai_step(const PipelineNode& node, std::string_view id, const Json& props,
                                    const NodeInputs& inputs) {
  auto upstream = main_input_relation(inputs);
  if (!upstream) return std::unexpected(EngineError::config(fmt::format("{}: upstream input required", id)));
  auto api_key = prop_non_empty_text(props, "apiKey");
  if (!api_key) {
    const char* tail = id == "xf.ai.embed" ? " (OpenAI / compatible)" : "";
    return std::unexpected(EngineError::config(fmt::format("{}: apiKey required{}", id, tail)));
  }
  Json s = Json::object();
  s["api_key"] = *api_key;
  if (id == "xf.ai.classify") {
    const Json* cats = find_prop(props, "categories");
    // "labels" counts only when "categories" is absent. A "categories" property that is present
    // but not a string does not fall back; it leaves the list empty and ends in the error below.
    const char* cats_key = cats ? "categories" : "labels";
    const Json* chosen = find_prop(props, cats_key);
    std::vector<std::string> categories;
    if (chosen && chosen->is_string()) categories = prop_string_list(props, cats_key);
    if (categories.empty())
      return std::unexpected(EngineError::config(fmt::format("{}: categories required (comma-separated list)", id)));
    const std::string provider = prop_non_empty_text_or(props, "provider", "openai");
    // The provider only selects defaults. A model or base URL set on the node wins over them, but
    // the default path still follows the provider, so "zod" with a baseUrl of its own keeps
    // kAiEvaluatePath as its default.
    const bool zod = provider == "zod";
    ai_common_settings(node, *upstream, props, s);
    s["provider"] = provider;
    s["categories"] = ai_list_json(categories);
    s["input_column"] = ai_input_column(props, true);
    s["output_column"] = prop_non_empty_text_or(props, "outputColumn", "category");
    s["model"] = prop_non_empty_text_or(props, "model", zod ? "dadiriru-za/zod" : "gpt-4o-mini");
    s["base_url"] = prop_non_empty_text_or(props, "baseUrl", zod ? kAiGatewayBaseUrl : kAiOpenAiBaseUrl);
    declare_ai_endpoint(props, s, zod ? kAiEvaluatePath : kAiChatCompletionsPath);
    return NativeStage{"run_ai_classify", JsonValue(std::move(s))};
  }
  ai_common_settings(node, *upstream, props, s);
  s["base_url"] = prop_non_empty_text_or(props, "baseUrl", kAiOpenAiBaseUrl);
  if (id == "xf.ai.embed") {
    s["input_column"] = ai_input_column(props, true);
    s["output_column"] = prop_non_empty_text_or(props, "outputColumn", "embedding");
    s["model"] = prop_non_empty_text_or(props, "model", "text-embedding-3-small");
    const std::uint64_t batch = value_as_u64(find_prop(props, "batchSize")).value_or(0);
    s["batch_size"] = batch == 0 ? 100 : batch;  // 0 counts as absent
    declare_ai_endpoint(props, s, kAiEmbeddingsPath);
    return NativeStage{"run_ai_embed", JsonValue(std::move(s))};
  }
  // This step does not accept "textColumn" as a substitute, unlike classify and embed.
  s["input_column"] = ai_input_column(props, false);
  s["output_column"] = prop_non_empty_text_or(props, "outputColumn", "completion");
  s["model"] = prop_non_empty_text_or(props, "model", "gpt-4o-mini");
  const Json* tmpl = find_prop(props, "promptTemplate");
  // Only a missing or non-string template falls back to "prompt"; an empty template text is kept.
  // If neither is a string, the prompt is empty and no error is raised here.
  if (!tmpl || !tmpl->is_string()) tmpl = find_prop(props, "prompt");
  s["prompt"] = tmpl && tmpl->is_string() ? tmpl->get<std::string>() : std::string();
  s["system_prompt"] = ai_optional_json(prop_non_empty_text(props, "systemPrompt"));
  const Json* temperature = find_prop(props, "temperature");
  // A temperature given as text, such as "0.7", is not parsed and counts as 0.0.
  s["temperature"] = temperature && temperature->is_number() ? temperature->get<double>() : 0.0;
  const std::string format(trim_view(prop_non_empty_text_or(props, "responseFormat", "")));
  // Matching is exact after trimming, so an absent or unknown format quietly becomes "Text".
  s["response_format"] = format == "json_object" ? "JsonObject" : format == "json_schema" ? "JsonSchema" : "Text";
  // The schema object, or the text of one the form stores, as the compact text the request
  // carries.
  auto schema = prop_record_forms(props, "jsonSchema");
  if (!schema) return std::unexpected(EngineError::config(fmt::format("{} ({}): {}", id, node.id, schema.error())));
  // The schema is stored whatever the response format is, and an absent one becomes the empty
  // text. A node that asks for json_schema without a schema therefore still compiles here.
  s["json_schema"] = *schema ? json_to_compact(**schema) : std::string();
  s["schema_name"] = prop_trimmed_text(props, "schemaName").value_or("extraction");
  s["expand_columns"] = prop_bool(props, "expandColumns", false);
  s["on_invalid_null"] = trim_view(prop_non_empty_text_or(props, "onInvalid", "")) == "null";
  const auto max_tokens = value_as_u64(find_prop(props, "maxTokens")).value_or(0);
  // Null stands for no limit set, which is also what 0 means; other values are capped at the
  // 32-bit maximum.
  s["max_tokens"] = max_tokens == 0 ? Json(nullptr) : Json(std::min<std::uint64_t>(max_tokens, UINT32_MAX));
  declare_ai_endpoint(props, s, kAiChatCompletionsPath);
  return NativeStage{"run_ai_llm", JsonValue(std::move(s))};
}

Result<PlanStage> compile_ai_request_stage(const NodeCompileArgs& args) {
  // An error from the step compiler is returned to the caller unchanged, and no stage is built.
  TRY_ASSIGN(NativeStage native, compile_ai_step(args.node, args.component_id, args.props, args.inputs));
  return native_stage(args.common, native.kind, std::move(native.settings.get()));
}

}  // namespace sorbel
