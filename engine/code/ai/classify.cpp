/*
 * Labels upstream rows with one of the configured categories by asking a model about each row that
 * has no stored answer. run_ai_classify turns the settings into one ClassifyRun, then a worker
 * pool calls ai_classify_request per row index; that call looks for a checkpoint, sends the body
 * from classify_body and matches the answer to the list. Checkpoints and budget are set up before
 * the pool starts, since the requests use them through plain pointers. The result table is written
 * once, after the pool has returned.
 */
#include "engine/code/ai/classify.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/hash.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/code/ai/llm.h"
#include "engine/code/ai/request.h"
#include "engine/exec/spill/spill.h"
#include "engine/state/row_checkpoints.h"

namespace sorbel {

namespace {

// State shared by all requests of a run. The plain fields are filled before the pool starts and
// only read afterwards; the atomics are what requests change, as several may run at once. The rows
// are a reference, so the input must outlive the run.
struct ClassifyRun {
  const std::vector<JsonValue>& rows;
  const Json& settings;
  HttpAgent agent;
  std::vector<std::string> categories;
  std::vector<std::string> key_columns, fingerprint_columns;
  std::string input_column, output_column, model;
  bool zod = false;
  std::string system_prompt, zod_instructions;
  Json criteria = Json::object();
  AiEndpoint endpoint;
  std::string fingerprint;
  std::uint32_t max_retries = 3;
  // Borrowed from run_ai_classify; null when checkpointing is off.
  RowCheckpoints* checkpoints = nullptr;
  AiBudget* budget = nullptr;
  std::atomic<std::size_t> reused{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<bool> stopped{false};
};

// The zod form sends the text as state with a typed choice question, while the chat form puts the
// categories in the system message and the text in the user message, at temperature 0.
std::string classify_body(const ClassifyRun& run, const std::string& text) {
  Json body = Json::object();
  body["model"] = run.model;
  if (run.zod) {
    body["state"] = text;
    Json question = Json::object();
    question["type"] = "choice";
    question["instructions"] = run.zod_instructions;
    question["criteria"] = run.criteria;
    Json questions = Json::object();
    questions["category"] = std::move(question);
    body["questions"] = std::move(questions);
  } else {
    body["temperature"] = 0.0;
    Json system = Json::object();
    system["role"] = "system";
    system["content"] = run.system_prompt;
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = text;
    body["messages"] = Json::array({std::move(system), std::move(user)});
  }
  return json_to_compact(body);
}

// Answers one row, from the checkpoint when it has one, so a reused row sends no request. An error
// from sending or recording is returned to the pool.
Result<JsonValue> ai_classify_request(ClassifyRun& run, const std::atomic<bool>* cancel, std::size_t index) {
  const Json& row = run.rows[index].get();
  const AiCheckpointHit hit =
      ai_checkpoint_lookup(run.checkpoints, row, run.key_columns, run.fingerprint_columns, run.fingerprint);
  if (hit.stored) {
    run.reused.fetch_add(1);
    run.answered.fetch_add(1);
    return *hit.stored;
  }
  const std::string text = ai_row_text(row, run.input_column);
  TRY_ASSIGN(auto reply, send_ai_request(cancel, run.agent, run.endpoint, classify_body(run, text), "ai.classify",
                                         run.max_retries, run.budget));
  // An empty reply is not an error: the row goes back unchanged, is neither recorded nor counted
  // as answered, and the flag switches the final summary to the incomplete form.
  if (!reply) {
    run.stopped.store(true);
    return run.rows[index];
  }
  std::string answer;
  std::optional<double> probability;
  if (run.zod) {
    const Json& r = reply->get();
    const Json* category = nullptr;
    if (r.is_object())
      if (auto answers = r.find("answers"); answers != r.end() && answers->is_object())
        if (auto c = answers->find("category"); c != answers->end()) category = &*c;
    if (category && category->is_object()) {
      if (auto choice = category->find("choice"); choice != category->end() && choice->is_string())
        answer = choice->get<std::string>();
      // Probabilities are looked up by the model's own trimmed spelling, before the answer is
      // mapped to the configured one.
      const std::string trimmed(trim_view(answer));
      if (auto probs = category->find("probabilities"); probs != category->end() && probs->is_object())
        if (auto p = probs->find(trimmed); p != probs->end() && p->is_number()) probability = p->get<double>();
    }
  } else {
    answer = chat_reply_content(reply->get());
  }
  const std::string_view trimmed = trim_view(answer);
  std::string label = "UNKNOWN";
  // The whole answer must match, ignoring ASCII case, and the configured spelling is what lands:
  // "billing" gives "Billing", but "billing issue" matches neither "Billing" nor "Support" and
  // stays UNKNOWN. If two entries differ only in case, the first wins.
  for (const std::string& c : run.categories)
    if (iequals_ascii(c, trimmed)) {
      label = c;
      break;
    }
  // A row that is not an object is replaced by a new object holding just the output columns.
  Json out = row.is_object() ? row : Json::object();
  out[run.output_column] = label;
  // The confidence column is present on each zod answer, null when no finite probability was
  // given, so the column does not depend on the reply.
  if (run.zod)
    out[run.output_column + "_confidence"] =
        probability && std::isfinite(*probability) ? Json(*probability) : Json(nullptr);
  JsonValue result(std::move(out));
  // Recorded as soon as it is known, so the answer does not wait for the other rows. UNKNOWN is
  // recorded like any other label.
  if (run.checkpoints) TRY(run.checkpoints->record(hit.key, result));
  run.answered.fetch_add(1);
  return result;
}

}  // namespace

Result<std::string> run_ai_classify(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  TRY_ASSIGN(AiStageRows input, ai_stage_rows(call, "ai.classify"));
  if (input.rows.empty()) return input.empty_summary;
  const std::vector<JsonValue>& rows = input.rows;
  const std::string& output = input.output;
  const Json& s = call.settings.get();

  ClassifyRun run{rows, s, http_agent()};
  run.categories = ai_string_list(s, "categories");
  run.key_columns = ai_string_list(s, "checkpoint_key");
  run.fingerprint_columns = ai_string_list(s, "checkpoint_fingerprint");
  run.input_column = ai_text(s, "input_column");
  run.output_column = ai_text(s, "output_column");
  run.model = ai_text(s, "model");
  run.zod = ai_text(s, "provider") == "zod";
  // Capped before narrowing, because 4294967296 would otherwise wrap to 0 retries.
  run.max_retries = static_cast<std::uint32_t>(std::min<std::uint64_t>(ai_u64(s, "max_retries", 3), UINT32_MAX));
  std::string list;
  for (const std::string& c : run.categories) {
    if (!list.empty()) list += ", ";
    list += c;
    // A category listed twice gets one criteria entry, though the prompt text repeats it.
    if (!run.criteria.contains(c)) run.criteria[c] = nullptr;
  }
  run.system_prompt = fmt::format(
      "You are a strict classifier. Pick exactly one of these categories: {}. Reply with only the category name and "
      "nothing else.",
      list);
  run.zod_instructions = fmt::format("Classify the text into exactly one of these categories: {}.", list);
  run.endpoint = AiEndpoint{ai_endpoint_url(ai_text(s, "base_url"), ai_optional_text(s, "endpoint_path"),
                                            run.zod ? kAiEvaluatePath : kAiChatCompletionsPath),
                            ai_headers_from_settings(s), ai_text(s, "api_key")};
  // Hash of settings that shape the answer, passed to every checkpoint lookup. Concurrency,
  // retries and budget stay out because they do not alter the question.
  Json doc = Json::object();
  doc["model"] = run.model;
  doc["categories"] = s.contains("categories") ? s["categories"] : Json::array();
  doc["system"] = run.system_prompt;
  doc["input_column"] = run.input_column;
  doc["output_column"] = run.output_column;
  doc["endpoint"] = run.endpoint.url;
  run.fingerprint = sha256_hex_of_json(doc);

  // Declared outside the condition so that the store lives until the pool is done with the
  // borrowed pointer.
  std::unique_ptr<RowCheckpoints> store;
  if (s.value("checkpoint", false)) {
    TRY_ASSIGN(store, ai_open_checkpoints("ai.classify", call.pipeline_name, output));
    run.checkpoints = store.get();
  }
  TRY_ASSIGN(std::unique_ptr<AiBudget> budget,
             budget_from_settings(llm_budget_options(s.contains("budget") ? s["budget"] : Json::object())));
  run.budget = budget.get();

  // A concurrency of 0 is raised to 1.
  TRY_ASSIGN(std::vector<JsonValue> out,
             ai_request_worker_pool<JsonValue>(
                 ctx, rows.size(), std::max<std::uint64_t>(ai_u64(s, "concurrency", 1), 1),
                 [&run](const EngineContext& c, std::size_t i) { return ai_classify_request(run, c.cancel.get(), i); }));
  // The table is written even when the run stopped early; the rows left unanswered land as they
  // came in.
  TRY(spill_rows_to_table(ctx.duckdb_bin, call.database, output, out, std::nullopt, ctx.cancel.get()));
  if (run.stopped.load()) return ai_incomplete_summary("ai.classify", run.budget, run.answered.load());
  return ai_rows_summary("ai.classify", run.model, out.size(), output, run.reused.load());
}

}  // namespace sorbel
