/*
 * Holds what the AI steps share: reading settings, sending JSON requests with retries, counting
 * them against a budget, looking up checkpoints and wording summaries. A stage fetches its rows
 * with ai_stage_rows and makes an optional AiBudget; send_ai_request then reserves a slot, sends,
 * and adds the reply's token counts to that budget. Concurrent workers meet in the budget's atomic
 * counters. A refused slot is no error but an empty optional, and ai_incomplete_summary later
 * names the ceiling that was reached.
 */
#include "engine/code/ai/request.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/context/http/agent.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/state/row_checkpoints.h"

namespace sorbel {

namespace {


// An endpoint that echoes the request (a 401 quoting the key, a proxy error showing headers)
// must not carry the key into the run's errors and logs.
std::string ai_without_credentials(std::string text, const AiEndpoint& endpoint) {
  // Empty values must stay out: an empty string is found at every position, so the loop below
  // would insert stars without end.
  std::vector<std::string_view> secrets;
  if (!endpoint.api_key.empty()) secrets.push_back(endpoint.api_key);
  for (const auto& [name, value] : endpoint.headers)
    if (is_credential_header(name) && !value.empty()) secrets.push_back(value);
  // Longest first, in case one secret is part of another. With "abc" and "abcdef", replacing the
  // shorter one first would leave "***def" in the text.
  std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (std::string_view secret : secrets) {
    // The search resumes behind the three stars just written, so a secret made of stars cannot
    // match its own replacement forever.
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
      text.replace(pos, secret.size(), "***");
  }
  return text;
}

// A missing or malformed count is 0. With an endpoint that reports no usage, the token and cost
// ceilings therefore never move, and only the request ceiling can stop a run.
std::uint64_t ai_usage_count(const Json& reply, const char* member) {
  if (!reply.is_object()) return 0;
  auto usage = reply.find("usage");
  if (usage == reply.end() || !usage->is_object()) return 0;
  auto it = usage->find(member);
  if (it == usage->end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Waits `total`, in slices of at most 200 ms; false when the cancel flag was seen.
bool ai_wait_unless_cancelled(const std::atomic<bool>* cancel, std::chrono::milliseconds total) {
  const auto end = std::chrono::steady_clock::now() + total;
  for (;;) {
    // The flag is read before the clock, so even a wait of zero notices a cancelled run.
    if (cancel && cancel->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(200)));
  }
}

// A Retry-After in whole seconds wins, capped at 300. Its date form does not parse as a number and
// falls through to the backoff, which doubles from 500 ms: attempt 0 waits 500, attempt 3 waits
// 4000, and attempt 6 would wait 32000 but is capped at 30000.
std::chrono::milliseconds ai_retry_wait(const HttpResponse& response, std::uint32_t attempt) {
  if (auto header = response.header("retry-after")) {
    if (auto secs = parse_unsigned_decimal(trim_view(*header)))
      return std::chrono::seconds(std::min<std::uint64_t>(*secs, 300));
  }
  // Limiting the shift to 6 keeps it valid for any number of attempts.
  const std::uint64_t ms = 500ull << std::min<std::uint32_t>(attempt, 6);
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 30000));
}

// Reserves one request slot; false when a ceiling refuses it. The request ceiling is exact
// however many workers race for the last slot.
bool ai_reserve_request(AiBudget& budget) {
  // The token and cost ceilings are tested here against finished replies only, so requests already
  // in flight can carry the totals past them. The request ceiling is left to the loop below, which
  // alone can decide it exactly.
  if (auto key = budget_limit_reached(budget); key && *key != "budget:maxRequests") return false;
  if (!budget.max_requests) {
    budget.requests_issued.fetch_add(1);
    return true;
  }
  // A failed exchange reloads seen, and the ceiling is tested again. With a ceiling of 5 and 4
  // issued, two racing workers both see 4; one writes 5, the other then reads 5 and is refused.
  std::uint64_t seen = budget.requests_issued.load();
  do {
    if (seen >= *budget.max_requests) return false;
  } while (!budget.requests_issued.compare_exchange_weak(seen, seen + 1));
  return true;
}

}  // namespace

Result<std::unique_ptr<AiBudget>> budget_from_settings(const LlmBudgetOptions& o) {
  // One positive price is enough. The negated comparison also treats a NaN price as missing.
  if (o.max_estimated_cost_usd && !(o.input_usd_per_million_tokens > 0) && !(o.output_usd_per_million_tokens > 0))
    return std::unexpected(EngineError::config(
        "ai: a maximum estimated cost was set with no prices, so it could never be reached and would never stop "
        "anything. Fill in the input and output price per million tokens, or cap requests or tokens instead - those "
        "work against a self-hosted endpoint too, where there is no price to quote."));
  // Null stands for no budget at all, and callers skip counting as well as limits.
  if (!o.max_requests && !o.max_input_tokens && !o.max_output_tokens && !o.max_estimated_cost_usd)
    return std::unique_ptr<AiBudget>();
  auto budget = std::make_unique<AiBudget>();
  budget->max_requests = o.max_requests;
  budget->max_input_tokens = o.max_input_tokens;
  budget->max_output_tokens = o.max_output_tokens;
  budget->max_estimated_cost = o.max_estimated_cost_usd;
  budget->input_price = o.input_usd_per_million_tokens;
  budget->output_price = o.output_usd_per_million_tokens;
  return budget;
}

// Returns the first ceiling reached in this fixed order, so when several are reached at once the
// earliest one is named. A ceiling counts as reached at equality: with a maximum of 3, the third
// issued request reaches it. ai_reserve_request compares against the first of these strings, so
// both places must change together.
std::optional<std::string_view> budget_limit_reached(const AiBudget& b) {
  if (b.max_requests && b.requests_issued.load() >= *b.max_requests) return "budget:maxRequests";
  if (b.max_input_tokens && b.input_tokens_used.load() >= *b.max_input_tokens) return "budget:maxInputTokens";
  if (b.max_output_tokens && b.output_tokens_used.load() >= *b.max_output_tokens) return "budget:maxOutputTokens";
  if (b.max_estimated_cost && estimated_cost_usd(b) >= *b.max_estimated_cost) return "budget:maxEstimatedCostUsd";
  return std::nullopt;
}

// Prices are per million tokens: 200,000 input tokens at 3 and 50,000 output tokens at 15 give
// 0.60 + 0.75 = 1.35.
double estimated_cost_usd(const AiBudget& b) {
  return static_cast<double>(b.input_tokens_used.load()) / 1'000'000.0 * b.input_price +
         static_cast<double>(b.output_tokens_used.load()) / 1'000'000.0 * b.output_price;
}

std::string budget_usage_text(const AiBudget& b) {
  std::string text = fmt::format("{} request(s), {} input + {} output token(s)", b.requests_issued.load(),
                                 b.input_tokens_used.load(), b.output_tokens_used.load());
  if (b.max_estimated_cost) text += fmt::format(", about ${:.4f}", estimated_cost_usd(b));
  return text;
}

// Configured headers go first and unchanged; the defaults are added only where no configured name
// matches. The comparison ignores case, as HTTP header names do, so a configured "authorization"
// keeps the bearer key from being sent beside it.
HttpRequest build_ai_post(const AiEndpoint& endpoint, std::string_view body) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.url;
  bool has_auth = false, has_type = false;
  for (const auto& [name, value] : endpoint.headers) {
    request.headers.emplace_back(name, value);
    has_auth = has_auth || iequals_ascii(name, "authorization");
    has_type = has_type || iequals_ascii(name, "content-type");
  }
  if (!has_auth) request.headers.emplace_back("Authorization", "Bearer " + endpoint.api_key);
  if (!has_type) request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  return request;
}

Result<std::optional<JsonValue>> send_ai_request(const std::atomic<bool>* cancel, const HttpAgent& agent,
                                                 const AiEndpoint& endpoint, std::string_view body,
                                                 std::string_view label, std::uint32_t retries, AiBudget* budget,
                                                 std::size_t max_reply_bytes) {
  // Reserved once, ahead of the loop, so retries share the slot: a ceiling of 10 with 3 retries
  // allows up to 40 sends. The slot is not given back when the request fails.
  if (budget && !ai_reserve_request(*budget)) return std::optional<JsonValue>();
  // Attempt 0 is the first send, so 3 retries mean at most four sends.
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (cancel && cancel->load()) return std::unexpected(EngineError::cancelled());
    // A successful reply is gathered here, up to a cap, so that an endpoint that never stops
    // sending cannot exhaust memory; error bodies stay with the response for the message.
    std::string reply_body;
    bool too_big = false;
    // Built anew for each attempt, because the sink writes to this round's buffer and flag;
    // nothing of a failed attempt carries over.
    HttpRequest request = build_ai_post(endpoint, body);
    request.body_sink = [&](std::string_view piece) {
      // Tested before appending, so the buffer never grows beyond the cap. The flag lets the code
      // below tell this stop from a transport failure.
      if (reply_body.size() + piece.size() > max_reply_bytes) {
        too_big = true;
        return false;
      }
      reply_body.append(piece);
      return true;
    };
    // The run's stop (and its time limit, which raises the same flag) ends a request that is
    // already out, however long the endpoint takes to answer.
    request.stop = cancel;
    auto sent = agent.send(request);
    // Cancelling is tested first, since a stopped transfer may also surface as another kind of
    // transport error and should not be reported as one.
    if (!sent && (sent.error().kind == HttpTransportError::Kind::Stopped || (cancel && cancel->load())))
      return std::unexpected(EngineError::cancelled());
    if (!sent && too_big)
      return std::unexpected(EngineError::query(
          fmt::format("{} transport: the reply is larger than {} MiB", label, max_reply_bytes >> 20)));
    if (!sent)
      return std::unexpected(
          EngineError::query(ai_without_credentials(fmt::format("{} transport: {}", label, sent.error().message), endpoint)));
    HttpResponse& response = *sent;
    if (response.status >= 200 && response.status < 300) response.body = std::move(reply_body);
    // Only 429 and the 5xx statuses are retried. A 401, for instance, fails at once, and so does a
    // transport error.
    const bool retryable = response.status == 429 || (response.status >= 500 && response.status <= 599);
    if (retryable && attempt < retries) {
      if (!ai_wait_unless_cancelled(cancel, ai_retry_wait(response, attempt)))
        return std::unexpected(EngineError::cancelled());
      continue;
    }
    // Reached by other client errors and also by a retryable status once the attempts are used up.
    if (response.status >= 400)
      return std::unexpected(EngineError::query(
          ai_without_credentials(fmt::format("{} HTTP {}: {}", label, response.status, response.body), endpoint)));
    auto parsed = parse_json_text(response.body);
    if (!parsed)
      return std::unexpected(
          EngineError::query(ai_without_credentials(fmt::format("{} parse: {}", label, parsed.error()), endpoint)));
    // Tokens are counted only for a reply that parsed; failed attempts add nothing.
    if (budget) {
      budget->input_tokens_used.fetch_add(ai_usage_count(*parsed, "prompt_tokens"));
      budget->output_tokens_used.fetch_add(ai_usage_count(*parsed, "completion_tokens"));
    }
    return std::optional<JsonValue>(JsonValue(std::move(*parsed)));
  }
}

// The caller must test rows.empty() and return empty_summary in that case, as the empty output
// table has then been created here.
Result<AiStageRows> ai_stage_rows(const NativeCall& call, std::string_view word) {
  const EngineContext& ctx = call.ctx;
  if (ctx.cancelled()) return std::unexpected(EngineError::cancelled());
  const Json& settings = call.settings.get();
  AiStageRows out;
  out.output = ai_text(settings, "node_id");
  const std::string input = ai_text(settings, "upstream");
  TRY_ASSIGN(out.rows, duckdb_query_json_rows(ctx, call.database, fmt::format("SELECT * FROM {};", quote_ident(input))));
  if (out.rows.empty()) {
    TRY(create_empty_table_like(ctx.duckdb_bin, call.database, out.output, input, ctx.cancel.get()));
    out.empty_summary = fmt::format("{}: 0 upstream rows -> {}", word, out.output);
  }
  return out;
}

// Without a store both the key and the stored row stay empty, so the key is to be used only when
// there is a store. On a miss it is still filled in, ready for recording the new row.
AiCheckpointHit ai_checkpoint_lookup(const RowCheckpoints* store, const Json& row,
                                     const std::vector<std::string>& key_columns,
                                     const std::vector<std::string>& fingerprint_columns, std::string_view config) {
  AiCheckpointHit hit;
  if (!store) return hit;
  hit.key = row_checkpoint_key(row, key_columns, fingerprint_columns, config);
  hit.stored = store->lookup(hit.key);
  return hit;
}

Result<std::unique_ptr<RowCheckpoints>> ai_open_checkpoints(std::string_view word,
                                                            const std::optional<std::string>* pipeline,
                                                            std::string_view output) {
  const char* workspace = std::getenv("SORBEL_WORKSPACE");
  // An empty variable counts as unset.
  if (!workspace || !*workspace)
    return std::unexpected(EngineError::config(
        fmt::format("{}: checkpointing needs a workspace (SORBEL_WORKSPACE) to keep completed items in", word)));
  // A null pointer and an empty optional both lead to the name "pipeline", so unnamed pipelines in
  // one workspace share it.
  const std::string name = pipeline && *pipeline ? **pipeline : std::string("pipeline");
  return load_row_checkpoints(workspace, name, output);
}

// Expects an array of pairs such as [["X-Team","data"]]. Entries of another shape are skipped
// without an error; order and duplicates are kept.
std::vector<HttpHeaderPair> ai_headers_from_settings(const Json& settings) {
  std::vector<HttpHeaderPair> out;
  auto it = settings.find("headers");
  if (it == settings.end() || !it->is_array()) return out;
  for (const Json& pair : *it)
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return out;
}

// Items that are not text are dropped: ["id", 5] gives just "id".
std::vector<std::string> ai_string_list(const Json& settings, std::string_view key) {
  std::vector<std::string> out;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_array()) return out;
  for (const Json& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Keeps absent and empty apart, which ai_text gives up by turning both into "".
std::optional<std::string> ai_optional_text(const Json& settings, std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string ai_text(const Json& settings, std::string_view key) { return ai_optional_text(settings, key).value_or(""); }

// A negative number or one with a fraction, such as 2.0, is not an unsigned integer to the JSON
// library and gives the fallback.
std::uint64_t ai_u64(const Json& settings, std::string_view key, std::uint64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_unsigned()) return fallback;
  return it->get<std::uint64_t>();
}

// Values that are not text are not converted: a column holding 5 gives "", whereas a prompt
// template would insert 5.
std::string ai_row_text(const Json& row, std::string_view column) {
  if (!row.is_object()) return "";
  auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ai_rows_summary(std::string_view word, std::string_view model, std::size_t n, std::string_view output,
                            std::size_t reused) {
  // Both counts are unsigned, so reused must not exceed n. For 10 rows with 4 reused, the suffix
  // reports 4 reused and 6 called.
  std::string suffix = reused == 0 ? "" : fmt::format(" ({} reused from the checkpoint, {} called)", reused, n - reused);
  return fmt::format("{} ({}): {} row(s) -> {}{}", word, model, n, output, suffix);
}

// Escapes quotes and backslashes, so a name containing a quote still has a clear end in the
// message.
std::string ai_quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ai_incomplete_summary(std::string_view word, const AiBudget* budget, std::size_t done) {
  // Stays "budget" when there is no budget or when none of its ceilings reads as reached.
  std::string key = "budget";
  if (budget)
    if (auto reached = budget_limit_reached(*budget)) key = std::string(*reached);
  return fmt::format("{}{} {}: stopped at the {} ceiling after {}; {} row(s) done, the rest not attempted",
                     kIncompleteMarker, key, word, key, budget ? budget_usage_text(*budget) : std::string(), done);
}

}  // namespace sorbel
