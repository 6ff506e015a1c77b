#pragma once
// What the AI steps (xf.ai.llm, xf.ai.classify, xf.ai.embed) share around one request: the
// endpoint URL and headers, sending with retries on rate limits and server errors, spending
// ceilings counted by every worker of a stage, the incomplete summary of a stage stopped at a
// ceiling, and the parallel runner that keeps results in input order.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/json/value.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/readers/http_options.h"

namespace sorbel {

// The ceilings and counters of one AI stage run, shared by all its workers.
struct AiBudget {
  std::optional<std::uint64_t> max_requests;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> max_estimated_cost;
  double input_price = 0;   // USD per million prompt tokens
  double output_price = 0;  // USD per million completion tokens
  std::atomic<std::uint64_t> requests_issued{0};
  std::atomic<std::uint64_t> input_tokens_used{0};
  std::atomic<std::uint64_t> output_tokens_used{0};
};

// None when no ceiling is set (prices alone make no budget). Config (the cost-cap-without-prices
// text) when a cost ceiling is set and neither price is above 0.
Result<std::unique_ptr<AiBudget>> budget_from_settings(const LlmBudgetOptions& options);
// The key of the first ceiling reached, in the order requests, input tokens, output tokens,
// cost: "budget:maxRequests", "budget:maxInputTokens", "budget:maxOutputTokens",
// "budget:maxEstimatedCostUsd".
std::optional<std::string_view> budget_limit_reached(const AiBudget& budget);
double estimated_cost_usd(const AiBudget& budget);
// "{} request(s), {} input + {} output token(s)", then ", about $0.0000" with a cost ceiling.
std::string budget_usage_text(const AiBudget& budget);

// Where a step's requests go and what they carry besides the body.
struct AiEndpoint {
  std::string url;
  std::vector<HttpHeaderPair> headers;  // custom headers, in order
  std::string api_key;
};

// The POST of one attempt: the custom headers in order, then "Authorization: Bearer {key}" and
// "Content-Type: application/json" unless a custom header of that name (any case) exists.
HttpRequest build_ai_post(const AiEndpoint& endpoint, std::string_view body);

// Sends one request body. Returns the parsed reply, nullopt when the budget refused the request
// (nothing sent), or an error: Cancelled (also when `cancel` rises while a request is out: the
// request ends within about a second); Query "{label} transport: {}", "{label} HTTP {status}:
// {body}" (429 and 5xx after `retries` retries, other statuses at once), "{label} parse: {}".
// The API key and the values of credential-like headers never appear in an error text. Waits
// between retries honour "Retry-After" (whole seconds, at most 300), else 0.5 s doubling to at
// most 30 s, in 200 ms slices that watch `cancel`. Safe from several threads at once.
// A successful reply longer than `max_reply_bytes` fails as "{label} transport: the reply is
// larger than {} MiB" rather than filling memory.
inline constexpr std::size_t kAiMaxReplyBytes = std::size_t{256} << 20;  // 1,000 long vectors fit
Result<std::optional<JsonValue>> send_ai_request(const std::atomic<bool>* cancel, const HttpAgent& agent,
                                                 const AiEndpoint& endpoint, std::string_view body,
                                                 std::string_view label, std::uint32_t retries, AiBudget* budget,
                                                 std::size_t max_reply_bytes = kAiMaxReplyBytes);

// The summary of a stage stopped at a ceiling: "\x01incomplete\x01{key} {word}: stopped at the
// {key} ceiling after {usage}; {done} row(s) done, the rest not attempted".
std::string ai_incomplete_summary(std::string_view word, const AiBudget* budget, std::size_t done);

// The frame of an AI row step up to its work: Cancelled when the run's flag is set; else the
// rows of the settings' "upstream" relation ("SELECT * FROM {};"), and when there are none, the
// output relation ("node_id") created empty with the input's columns and `empty_summary` set to
// "{word}: 0 upstream rows -> {output}".
struct AiStageRows {
  std::string output;
  std::vector<JsonValue> rows;
  std::string empty_summary;
};
Result<AiStageRows> ai_stage_rows(const NativeCall& call, std::string_view word);

class RowCheckpoints;
// The stage's checkpoint store: Config "{word}: checkpointing needs a workspace
// (SORBEL_WORKSPACE) to keep completed items in" when the variable is unset or empty, else
// load_row_checkpoints of the workspace, the pipeline ("pipeline" when absent) and `output`.
Result<std::unique_ptr<RowCheckpoints>> ai_open_checkpoints(std::string_view word,
                                                            const std::optional<std::string>* pipeline,
                                                            std::string_view output);

// With a store: the row's checkpoint key, and its stored output when the store holds one.
struct AiCheckpointHit {
  std::string key;
  const JsonValue* stored = nullptr;
};
AiCheckpointHit ai_checkpoint_lookup(const RowCheckpoints* store, const Json& row,
                                     const std::vector<std::string>& key_columns,
                                     const std::vector<std::string>& fingerprint_columns, std::string_view config);

// The step settings every AI step reads the same way from its stage settings.
std::vector<HttpHeaderPair> ai_headers_from_settings(const Json& settings);
std::vector<std::string> ai_string_list(const Json& settings, std::string_view key);
std::optional<std::string> ai_optional_text(const Json& settings, std::string_view key);
std::string ai_text(const Json& settings, std::string_view key);
std::uint64_t ai_u64(const Json& settings, std::string_view key, std::uint64_t fallback);

// The row's value under `column` when it is a JSON string; "" for anything else.
std::string ai_row_text(const Json& row, std::string_view column);
// "{word} ({model}): {n} row(s) -> {output}", with " ({reused} reused from the checkpoint,
// {n - reused} called)" when any row was reused.
std::string ai_rows_summary(std::string_view word, std::string_view model, std::size_t n, std::string_view output,
                            std::size_t reused);

// A member name for a message: in double quotes, inner double quotes and backslashes escaped.
std::string ai_quoted_name(std::string_view name);

// Runs `item(ctx, i)` for i in [0, n): in order on the calling thread when n < 2 or
// concurrency < 2 (a set cancel flag before an item gives Cancelled), otherwise on
// min(n, concurrency) worker threads, each with its own copy of `ctx`. Results come back in
// index order; of several failures the one of the lowest index is returned, and after the first
// failure no worker claims another item.
template <class T, class Fn>
Result<std::vector<T>> ai_request_worker_pool(const EngineContext& ctx, std::size_t n, std::size_t concurrency,
                                              Fn item) {
  std::vector<T> out;
  if (n < 2 || concurrency < 2) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (ctx.cancelled()) return std::unexpected(EngineError::cancelled());
      TRY_ASSIGN(T value, item(ctx, i));
      out.push_back(std::move(value));
    }
    return out;
  }
  std::vector<std::optional<T>> slots(n);
  std::vector<std::mutex> slot_locks(n);
  std::mutex error_lock;
  std::optional<std::pair<std::size_t, EngineError>> error;
  std::atomic<std::size_t> next{0};
  auto ai_request_worker = [&](EngineContext own) {
    for (;;) {
      {
        std::lock_guard g(error_lock);
        if (error) return;
      }
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      Result<T> r = own.cancelled() ? Result<T>(std::unexpected(EngineError::cancelled())) : item(own, i);
      if (r) {
        std::lock_guard g(slot_locks[i]);
        slots[i] = std::move(*r);
        continue;
      }
      std::lock_guard g(error_lock);
      if (!error || error->first > i) error.emplace(i, std::move(r).error());
      return;
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(n, concurrency);
    // "concurrency" has no upper limit: past what the system gives, the workers started share
    // the items instead of the step dying on a thread it could not have.
    for (std::size_t w = 0; w < count; ++w) {
      try {
        workers.emplace_back(ai_request_worker, clone_engine_context(ctx));
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers.empty()) return std::unexpected(EngineError::query("ai: no worker thread could be started"));
  }
  if (error) return std::unexpected(std::move(error->second));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i]) return std::unexpected(EngineError::query(fmt::format("ai: row {} produced no result", i)));
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

}  // namespace sorbel
