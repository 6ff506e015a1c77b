/*
 * Adds an embedding column to the upstream rows, sending the texts in batches. run_ai_embed first
 * looks up each row's checkpoint, groups only the rows without a stored result into batches, and
 * has a worker pool call ai_embed_request for each batch. Results travel as pairs of row position
 * and finished row, which lets the last pass merge stored, new and untouched rows back into
 * upstream order before the table is written. Keys and batches must be complete before the pool
 * starts, because the requests read them without locking.
 */
#include "engine/code/ai/embed.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/hash.h"
#include "engine/base/json/text.h"
#include "engine/code/ai/request.h"
#include "engine/exec/spill/spill.h"
#include "engine/state/row_checkpoints.h"

namespace sorbel {

namespace {

using EmbedPairs = std::vector<std::pair<std::size_t, JsonValue>>;

// Shared by all requests of a run; once the pool starts, the requests themselves change only the
// stopped flag here. Batches hold positions in rows, not rows, and the checkpoints and budget are
// borrowed from run_ai_embed.
struct EmbedRun {
  const std::vector<JsonValue>& rows;
  HttpAgent agent;
  std::vector<std::vector<std::size_t>> batches;
  // One slot per row position, left empty when checkpointing is off.
  std::vector<std::optional<std::string>> keys;
  std::string input_column, output_column, model;
  AiEndpoint endpoint;
  std::uint32_t max_retries = 3;
  RowCheckpoints* checkpoints = nullptr;
  AiBudget* budget = nullptr;
  std::atomic<bool> stopped{false};
};

// Embeds one batch in a single request and returns its rows with their positions. A failure
// returns no pairs, even for rows of the batch already recorded.
Result<EmbedPairs> ai_embed_request(EmbedRun& run, const std::atomic<bool>* cancel, std::size_t b) {
  const std::vector<std::size_t>& batch = run.batches[b];
  Json texts = Json::array();
  for (std::size_t k : batch) texts.push_back(ai_row_text(run.rows[k].get(), run.input_column));
  Json body = Json::object();
  body["model"] = run.model;
  body["input"] = std::move(texts);
  TRY_ASSIGN(auto reply, send_ai_request(cancel, run.agent, run.endpoint, json_to_compact(body), "ai.embed",
                                         run.max_retries, run.budget));
  // No reply without an error means the batch was not embedded: it returns no pairs, so its rows
  // later land unchanged, and the flag selects the incomplete summary.
  if (!reply) {
    run.stopped.store(true);
    return EmbedPairs{};
  }
  static const Json kNoItems = Json::array();
  const Json* data = &kNoItems;
  if (const Json& r = reply->get(); r.is_object())
    if (auto it = r.find("data"); it != r.end() && it->is_array()) data = &*it;
  // Embeddings are matched to texts by position, so a list of another length cannot be assigned
  // and fails before any row of the batch is recorded. A reply without a data array counts as 0
  // items.
  if (data->size() != batch.size())
    return std::unexpected(
        EngineError::query(fmt::format("ai.embed: expected {} embeddings, got {}", batch.size(), data->size())));
  EmbedPairs pairs;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::size_t k = batch[i];
    const Json& item = (*data)[i];
    Json out = run.rows[k]->is_object() ? run.rows[k].get() : Json::object();
    auto emb = item.is_object() ? item.find("embedding") : item.end();
    // An item without an embedding gives null in the output column, and the row still counts as
    // finished.
    out[run.output_column] = item.is_object() && emb != item.end() ? *emb : Json(nullptr);
    JsonValue row(std::move(out));
    // Rows are recorded as their batch finishes, without waiting for the remaining batches.
    if (run.checkpoints && run.keys[k]) TRY(run.checkpoints->record(*run.keys[k], row));
    pairs.emplace_back(k, std::move(row));
  }
  return pairs;
}

}  // namespace

Result<std::string> run_ai_embed(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  TRY_ASSIGN(AiStageRows input, ai_stage_rows(call, "ai.embed"));
  if (input.rows.empty()) return input.empty_summary;
  const std::vector<JsonValue>& rows = input.rows;
  const std::string& output = input.output;
  const Json& s = call.settings.get();

  EmbedRun run{rows, http_agent()};
  run.input_column = ai_text(s, "input_column");
  run.output_column = ai_text(s, "output_column");
  run.model = ai_text(s, "model");
  run.max_retries = static_cast<std::uint32_t>(std::min<std::uint64_t>(ai_u64(s, "max_retries", 3), UINT32_MAX));
  run.endpoint = AiEndpoint{ai_endpoint_url(ai_text(s, "base_url"), ai_optional_text(s, "endpoint_path"), kAiEmbeddingsPath),
                            ai_headers_from_settings(s), ai_text(s, "api_key")};
  // Covers the settings that decide what is asked and where it lands. The batch size stays out,
  // since it only changes how texts are grouped.
  Json doc = Json::object();
  doc["model"] = run.model;
  doc["input_column"] = run.input_column;
  doc["output_column"] = run.output_column;
  doc["endpoint"] = run.endpoint.url;
  const std::string fingerprint = sha256_hex_of_json(doc);

  std::unique_ptr<RowCheckpoints> store;
  if (s.value("checkpoint", false)) {
    TRY_ASSIGN(store, ai_open_checkpoints("ai.embed", call.pipeline_name, output));
    run.checkpoints = store.get();
  }
  TRY_ASSIGN(std::unique_ptr<AiBudget> budget,
             budget_from_settings(llm_budget_options(s.contains("budget") ? s["budget"] : Json::object())));
  run.budget = budget.get();

  const auto key_columns = ai_string_list(s, "checkpoint_key");
  const auto fingerprint_columns = ai_string_list(s, "checkpoint_fingerprint");
  run.keys.resize(rows.size());
  // Null marks a row with no stored result. The pointers are borrowed and are followed only in the
  // final merge, so the store has to live until then.
  std::vector<const JsonValue*> reused(rows.size(), nullptr);
  std::vector<std::size_t> pending;
  std::size_t reused_count = 0;
  // All lookups come before batching, so reused rows take no place in a request.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (run.checkpoints) {
      AiCheckpointHit hit = ai_checkpoint_lookup(run.checkpoints, rows[k].get(), key_columns, fingerprint_columns, fingerprint);
      run.keys[k] = std::move(hit.key);
      reused[k] = hit.stored;
    }
    if (reused[k])
      ++reused_count;
    else
      pending.push_back(k);
  }
  // At least 1, or the loop below would not advance. With 250 pending rows and a size of 100 the
  // batches hold 100, 100 and 50.
  const std::size_t batch_size = std::max<std::uint64_t>(ai_u64(s, "batch_size", 100), 1);
  for (std::size_t i = 0; i < pending.size(); i += batch_size)
    run.batches.emplace_back(pending.begin() + static_cast<std::ptrdiff_t>(i),
                             pending.begin() + static_cast<std::ptrdiff_t>(std::min(i + batch_size, pending.size())));

  TRY_ASSIGN(std::vector<EmbedPairs> results,
             ai_request_worker_pool<EmbedPairs>(
                 ctx, run.batches.size(), std::max<std::uint64_t>(ai_u64(s, "concurrency", 1), 1),
                 [&run](const EngineContext& c, std::size_t b) { return ai_embed_request(run, c.cancel.get(), b); }));
  // Keyed by row position, so it does not matter which batch a row came from.
  std::map<std::size_t, JsonValue> fresh;
  for (EmbedPairs& pairs : results)
    for (auto& [k, row] : pairs) fresh.emplace(k, std::move(row));
  std::vector<JsonValue> out;
  out.reserve(rows.size());
  // Each input row gives exactly one output row: the stored one, the new one, or the original when
  // its batch got no reply.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (reused[k])
      out.push_back(*reused[k]);
    else if (auto it = fresh.find(k); it != fresh.end())
      out.push_back(std::move(it->second));
    else
      out.push_back(rows[k]);
  }
  TRY(spill_rows_to_table(ctx.duckdb_bin, call.database, output, out, std::nullopt, ctx.cancel.get()));
  // Counts stored and newly embedded rows, leaving out those passed through unchanged.
  if (run.stopped.load()) return ai_incomplete_summary("ai.embed", run.budget, reused_count + fresh.size());
  std::string suffix = reused_count == 0 ? ""
                                          : fmt::format(" ({} reused from the checkpoint, {} embedded)", reused_count,
                                                        rows.size() - reused_count);
  return fmt::format("ai.embed ({}): embedded {} row(s) into {}{}", run.model, rows.size(), output, suffix);
}

}  // namespace sorbel
