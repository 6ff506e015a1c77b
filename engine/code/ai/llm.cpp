/*
 * Gives each upstream row its chat answer, either a stored one or one fetched from the endpoint,
 * and lands the rows in the stage's output relation. run_ai_llm reads the settings once, prepares
 * endpoint, schema, checkpoint store and budget, and hands row indexes to a worker pool. Each
 * worker call goes through ai_llm_request: stored answer first, then prompt, body, request, check
 * and record. The workers share one LlmRun, which has to be filled in completely before the pool
 * starts; after that its own counters and flag change only as atomics. The output table is filled
 * once the pool has returned without an error.
 */
#include "engine/code/ai/llm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/hash.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/code/ai/request.h"
#include "engine/exec/spill/spill.h"
#include "engine/state/row_checkpoints.h"

namespace sorbel {

namespace {

enum class LlmResponseFormat { Text, JsonObject, JsonSchema };

// The stage settings as the compiler wrote them.
struct LlmSettings {
  LlmBudgetOptions budget;
  std::string output_relation;
  std::string input_relation;
  std::vector<std::string> checkpoint_key;
  std::vector<std::string> checkpoint_fingerprint;
  std::string input_column;
  std::string output_column;
  std::string model;
  std::string api_key;
  std::string base_url;
  std::string prompt;
  std::vector<HttpHeaderPair> headers;
  std::string json_schema;
  std::string schema_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> endpoint_path;
  std::optional<std::uint64_t> max_tokens;
  double temperature = 0;
  std::uint64_t concurrency = 1;
  std::uint32_t max_retries = 3;
  bool checkpoint = false;
  bool expand_columns = false;
  bool on_invalid_null = false;
  LlmResponseFormat response_format = LlmResponseFormat::Text;
};

// Values read through the ai_ helpers never fail: a missing key or a wrong type gives the empty or
// fallback value. The three flags go through value(), which expects a boolean whenever the key is
// present.
LlmSettings llm_settings_from(const Json& s) {
  LlmSettings o;
  if (auto it = s.find("budget"); it != s.end()) o.budget = llm_budget_options(*it);
  o.output_relation = ai_text(s, "node_id");
  o.input_relation = ai_text(s, "upstream");
  o.checkpoint_key = ai_string_list(s, "checkpoint_key");
  o.checkpoint_fingerprint = ai_string_list(s, "checkpoint_fingerprint");
  o.input_column = ai_text(s, "input_column");
  o.output_column = ai_text(s, "output_column");
  o.model = ai_text(s, "model");
  o.api_key = ai_text(s, "api_key");
  o.base_url = ai_text(s, "base_url");
  o.prompt = ai_text(s, "prompt");
  o.headers = ai_headers_from_settings(s);
  o.json_schema = ai_text(s, "json_schema");
  o.schema_name = ai_text(s, "schema_name");
  o.system_prompt = ai_optional_text(s, "system_prompt");
  o.endpoint_path = ai_optional_text(s, "endpoint_path");
  // A negative or fractional limit leaves the field unset, and the request then carries no
  // max_tokens at all.
  if (auto it = s.find("max_tokens"); it != s.end() && it->is_number_unsigned()) o.max_tokens = it->get<std::uint64_t>();
  if (auto it = s.find("temperature"); it != s.end() && it->is_number()) o.temperature = it->get<double>();
  // A setting of 0 is raised to 1, so the pool is asked for at least one worker.
  o.concurrency = std::max<std::uint64_t>(ai_u64(s, "concurrency", 1), 1);
  // The clamp has to come before the narrowing cast: 4294967296 would otherwise wrap to 0 retries.
  o.max_retries = static_cast<std::uint32_t>(std::min<std::uint64_t>(ai_u64(s, "max_retries", 3), UINT32_MAX));
  o.checkpoint = s.value("checkpoint", false);
  o.expand_columns = s.value("expand_columns", false);
  o.on_invalid_null = s.value("on_invalid_null", false);
  const std::string format = ai_text(s, "response_format");
  // Any other word, an absent setting included, means Text, so a misspelt format is not reported.
  o.response_format = format == "JsonObject"   ? LlmResponseFormat::JsonObject
                      : format == "JsonSchema" ? LlmResponseFormat::JsonSchema
                                               : LlmResponseFormat::Text;
  return o;
}

// These names are the words llm_settings_from reads, and they also go into the fingerprint, so
// changing one changes the hash of every stage that uses the format.
std::string_view llm_format_name(LlmResponseFormat f) {
  switch (f) {
    case LlmResponseFormat::JsonObject: return "JsonObject";
    case LlmResponseFormat::JsonSchema: return "JsonSchema";
    default: return "Text";
  }
}

// Everything that shapes an answer; the key, headers, retries and limits are left out so that
// changing them keeps the stored answers.
std::string llm_config_fingerprint(const LlmSettings& s, const std::string& endpoint) {
  // The hash is the configuration part of each checkpoint lookup. Adding, dropping or renaming a
  // member here changes it for every stage, and answers stored under the former hash no longer
  // belong to the current configuration.
  Json doc = Json::object();
  doc["model"] = s.model;
  doc["prompt"] = s.prompt;
  // Unset hashes as null and empty as "", because the two send different requests: an empty system
  // prompt still adds a system message.
  doc["system"] = s.system_prompt ? Json(*s.system_prompt) : Json(nullptr);
  doc["temperature"] = s.temperature;
  doc["max_tokens"] = s.max_tokens ? Json(*s.max_tokens) : Json(nullptr);
  doc["input_column"] = s.input_column;
  doc["output_column"] = s.output_column;
  doc["endpoint"] = endpoint;
  doc["response_format"] = std::string(llm_format_name(s.response_format));
  doc["json_schema"] = s.json_schema;
  doc["expand_columns"] = s.expand_columns;
  return sha256_hex_of_json(doc);
}

// What the workers of one run share. The rows and settings are references and the store and budget
// are unowned pointers, null when switched off, so the locals of run_ai_llm behind them must
// outlive the pool.
struct LlmRun {
  const std::vector<JsonValue>& rows;
  const LlmSettings& settings;
  HttpAgent agent;
  RowCheckpoints* checkpoints = nullptr;
  std::string fingerprint;
  std::atomic<std::size_t> reused{0};
  std::optional<Json> schema;
  AiEndpoint endpoint;
  AiBudget* budget = nullptr;
  // Set once the budget refuses a row and never cleared. It does not halt the other workers: later
  // rows still look for a stored answer and ask the budget themselves.
  std::atomic<bool> stopped{false};
  // Counts finished rows, the reused ones included, for the summary of a run that the budget cut
  // short.
  std::atomic<std::size_t> answered{0};
};

std::string_view llm_value_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    default: return "object";
  }
}

bool llm_type_matches(std::string_view type, const Json& v) {
  // JSON Schema counts a number without a fraction as an integer, however it is written: 3.0
  // passes because trunc(3.0) equals it, 3.5 does not.
  if (type == "integer")
    return v.is_number_integer() || (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>());
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  // An unknown type word passes, so a schema using one does not turn every answer into an error.
  return true;
}

std::string llm_request_body(const LlmSettings& s, const std::optional<Json>& schema, const std::string& prompt) {
  Json body = Json::object();
  body["model"] = s.model;
  Json messages = Json::array();
  // Tests whether the setting is present, not whether it has text. The system message goes in
  // ahead of the user message.
  if (s.system_prompt) {
    Json m = Json::object();
    m["role"] = "system";
    m["content"] = *s.system_prompt;
    messages.push_back(std::move(m));
  }
  Json user = Json::object();
  user["role"] = "user";
  user["content"] = prompt;
  messages.push_back(std::move(user));
  body["messages"] = std::move(messages);
  body["temperature"] = s.temperature;
  if (s.max_tokens) body["max_tokens"] = *s.max_tokens;
  if (s.response_format == LlmResponseFormat::JsonObject) {
    body["response_format"] = Json{{"type", "json_object"}};
  } else if (s.response_format == LlmResponseFormat::JsonSchema) {
    Json inner = Json::object();
    inner["name"] = s.schema_name;
    // Asks the endpoint to keep to the schema; the reply is still checked by check_llm_answer,
    // since an endpoint may ignore the request.
    inner["strict"] = true;
    // run_ai_llm refuses a JsonSchema stage without a parsed schema, so null does not occur on
    // that path.
    inner["schema"] = schema ? *schema : Json(nullptr);
    Json format = Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(inner);
    body["response_format"] = std::move(format);
  }
  return json_to_compact(body);
}

// Produces the output row for one index and runs concurrently with calls for other indexes. It
// returns the stored row, a new row with the answer, or the untouched input row when the budget
// refuses; failures come back as errors.
Result<JsonValue> ai_llm_request(LlmRun& run, const std::atomic<bool>* cancel, std::size_t index) {
  const LlmSettings& s = run.settings;
  const Json& row = run.rows[index].get();
  // The lookup precedes both prompt and budget, so a stored row costs no request and is still
  // served after a ceiling is reached. The key is kept in the hit for recording the new row below.
  const AiCheckpointHit hit =
      ai_checkpoint_lookup(run.checkpoints, row, s.checkpoint_key, s.checkpoint_fingerprint, run.fingerprint);
  if (hit.stored) {
    run.reused.fetch_add(1);
    run.answered.fetch_add(1);
    return *hit.stored;
  }
  std::string prompt;
  // Without a template the input column itself is the prompt; a value there that is not text gives
  // an empty prompt.
  if (!s.prompt.empty()) {
    prompt = render_prompt_template(s.prompt, row);
  } else {
    prompt = ai_row_text(row, s.input_column);
  }
  const std::string body = llm_request_body(s, run.schema, prompt);
  TRY_ASSIGN(auto reply, send_ai_request(cancel, run.agent, run.endpoint, body, "ai.llm", s.max_retries, run.budget));
  if (!reply) {
    // An empty reply means the budget gave no slot. The row goes out without the output column and
    // is neither recorded nor counted, so it is not taken for a finished one.
    run.stopped.store(true);
    return run.rows[index];
  }
  const std::string answer = chat_reply_content(reply->get());
  // Starting from a copy keeps the upstream columns beside the answer. A row that is not an object
  // starts from an empty one.
  Json out = row.is_object() ? row : Json::object();
  if (s.response_format == LlmResponseFormat::Text) {
    out[s.output_column] = answer;
  } else {
    // The schema is set for JsonSchema alone, so JsonObject passes null here and accepts any valid
    // JSON.
    auto checked = check_llm_answer(answer, run.schema ? &*run.schema : nullptr);
    if (checked) {
      if (s.expand_columns && checked->is_object()) {
        for (const auto& [name, value] : checked->items()) {
          // Checked against the input row for each reply, because the model may add fields that
          // the schema does not list, and JsonObject has no schema. With row {"id":7}, the reply
          // {"id":9,"tag":"a"} ends in an error naming "id".
          if (row.is_object() && row.contains(name))
            return std::unexpected(EngineError::query(fmt::format(
                "ai.llm: the reply has a field {}, which is already a column on the input row - expanding it would "
                "overwrite the caller's own value. Rename the column, or turn off expanding the reply.",
                ai_quoted_name(name))));
          out[name] = value;
        }
      } else {
        // Also taken with expanding on when the reply is an array or a plain value, which has no
        // field names to spread.
        out[s.output_column] = std::move(*checked);
      }
    } else if (s.on_invalid_null) {
      // Covers unparsable text and failed schema checks alike. The null row continues below, so it
      // is recorded and counted as answered.
      out[s.output_column] = nullptr;
    } else {
      // The row index in this message counts from 0, and only the end of a long reply is quoted.
      return std::unexpected(EngineError::query(
          fmt::format("ai.llm: row {}: {}. The reply was: {}", index, checked.error(), last_chars(answer, 400))));
    }
  }
  JsonValue result(std::move(out));
  // The whole output row is stored, not just the answer, because a hit is returned as the finished
  // row. A failed write fails the row before it is counted.
  if (run.checkpoints) TRY(run.checkpoints->record(hit.key, result));
  run.answered.fetch_add(1);
  return result;
}

}  // namespace

// Each level is looked up with find because operator[] on a const object requires the key to
// exist. The caller cannot tell a missing answer from an empty one: Text lands both as "".
std::string chat_reply_content(const Json& reply) {
  if (!reply.is_object()) return "";
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return "";
  const Json& first = (*choices)[0];
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return "";
  auto content = message->find("content");
  return content != message->end() && content->is_string() ? content->get<std::string>() : "";
}

// One pass from left to right; inserted values are not scanned again. "Hi {name}, {n}" with name
// "{n}" and n 2 gives "Hi {n}, 2". A name is taken exactly as written, spaces included, and there
// is no escape for a brace.
std::string render_prompt_template(std::string_view tmpl, const Json& row) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] != '{') {
      out += tmpl[i++];
      continue;
    }
    const std::size_t close = tmpl.find('}', i + 1);
    if (close == std::string_view::npos) {
      out += tmpl.substr(i);
      break;
    }
    const std::string name(tmpl.substr(i + 1, close - i - 1));
    if (row.is_object()) {
      if (auto it = row.find(name); it != row.end() && !it->is_null())
        out += it->is_string() ? it->get<std::string>() : json_to_compact(*it);
    }
    i = close + 1;
  }
  return out;
}

std::expected<Json, std::string> check_llm_answer(std::string_view answer, const Json* schema) {
  std::string_view text = trim_view(answer);
  if (text.starts_with("```")) {
    text.remove_prefix(3);
    // Drops the rest of the opening fence line, such as the word json. When the whole answer is on
    // one line there is no newline, and only the three fence characters go.
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    text = trim_end_view(text);
    if (text.ends_with("```")) text.remove_suffix(3);
    text = trim_view(text);
  }
  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(fmt::format("the reply is not JSON ({})", parsed.error()));
  if (!schema || !schema->is_object()) return std::move(*parsed);
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object()) return std::move(*parsed);
  if (!parsed->is_object()) return std::unexpected(std::string("the reply is JSON but not an object, and the schema declares one"));
  if (auto req = schema->find("required"); req != schema->end() && req->is_array()) {
    for (const Json& name : *req)
      if (name.is_string() && !parsed->contains(name.get<std::string>()))
        return std::unexpected(
            fmt::format("the reply is missing the required field {}", ai_quoted_name(name.get<std::string>())));
  }
  // Absent optional fields are skipped, as are properties whose type is a list of words. Nested
  // objects and array items are not looked into. With age declared integer, the reply {"age":"7"}
  // fails as: field "age" should be integer and is string.
  for (const auto& [name, prop] : props->items()) {
    auto value = parsed->find(name);
    if (value == parsed->end() || !prop.is_object()) continue;
    auto type = prop.find("type");
    if (type == prop.end() || !type->is_string()) continue;
    if (!llm_type_matches(type->get<std::string>(), *value))
      return std::unexpected(fmt::format("field {} should be {} and is {}", ai_quoted_name(name),
                                         type->get<std::string>(), llm_value_kind(*value)));
  }
  return std::move(*parsed);
}

Result<std::string> run_ai_llm(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  TRY_ASSIGN(AiStageRows input, ai_stage_rows(call, "ai.llm"));
  // The empty output table already exists at this point. Leaving here also guarantees that
  // rows.front() below has a row.
  if (input.rows.empty()) return input.empty_summary;
  const std::vector<JsonValue>& rows = input.rows;
  const LlmSettings s = llm_settings_from(call.settings.get());

  LlmRun run{rows, s, http_agent()};
  run.endpoint = AiEndpoint{ai_endpoint_url(s.base_url, s.endpoint_path, kAiChatCompletionsPath), s.headers, s.api_key};
  if (s.response_format == LlmResponseFormat::JsonSchema) {
    // The schema is parsed before any request goes out, so a missing or broken one ends the run
    // without a paid call.
    const std::string_view text = trim_view(s.json_schema);
    if (text.empty())
      return std::unexpected(EngineError::config("ai.llm: response format is JSON Schema but no schema was given"));
    auto parsed = parse_json_text(text);
    if (!parsed)
      return std::unexpected(EngineError::config(fmt::format("ai.llm: the JSON Schema does not parse: {}", parsed.error())));
    run.schema = std::move(*parsed);
  }
  // An early check against the first row's columns, made before anything is spent. ai_llm_request
  // repeats the test for each row and each actual reply.
  if (s.expand_columns && rows.front()->is_object() && run.schema && run.schema->is_object()) {
    if (auto props = run.schema->find("properties"); props != run.schema->end() && props->is_object()) {
      for (const auto& [name, _] : props->items())
        if (rows.front()->contains(name))
          return std::unexpected(EngineError::config(fmt::format(
              "ai.llm: the schema field {} has the same name as an upstream column, so expanding it would silently "
              "overwrite the input. Rename one of them.",
              ai_quoted_name(name))));
    }
  }
  // Needs run.endpoint to be set already, since the resolved URL is part of the hash.
  run.fingerprint = llm_config_fingerprint(s, run.endpoint.url);
  // Declared outside the if so that the store stays alive while the workers use the raw pointer in
  // run.
  std::unique_ptr<RowCheckpoints> store;
  if (s.checkpoint) {
    TRY_ASSIGN(store, ai_open_checkpoints("ai.llm", call.pipeline_name, s.output_relation));
    run.checkpoints = store.get();
  }
  // Null when no ceiling is set; requests are then neither counted nor refused.
  TRY_ASSIGN(std::unique_ptr<AiBudget> budget, budget_from_settings(s.budget));
  run.budget = budget.get();

  // An error leaves here before any row is landed, while rows that finished earlier have already
  // been recorded in the checkpoint store.
  TRY_ASSIGN(std::vector<JsonValue> out,
             ai_request_worker_pool<JsonValue>(ctx, rows.size(), s.concurrency, [&run](const EngineContext& c, std::size_t i) {
               return ai_llm_request(run, c.cancel.get(), i);
             }));
  // Runs for a budget stop too: the table then mixes answered rows with untouched ones.
  TRY(spill_rows_to_table(ctx.duckdb_bin, call.database, s.output_relation, out, std::nullopt, ctx.cancel.get()));
  // Reports the answered count, as out.size() also includes the rows that were passed through.
  if (run.stopped.load()) return ai_incomplete_summary("ai.llm", run.budget, run.answered.load());
  return ai_rows_summary("ai.llm", s.model, out.size(), s.output_relation, run.reused.load());
}

}  // namespace sorbel
