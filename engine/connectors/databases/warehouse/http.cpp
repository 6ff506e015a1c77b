#include "engine/connectors/databases/warehouse/http.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/url/url_text.h"
#include "engine/base/url/userinfo.h"
#include "engine/base/utf8.h"
#include "engine/connectors/databases/service_answers.h"
#include "engine/context/http/capped_answer.h"

namespace sorbel {

namespace {

// The sleep between polls is cut into steps this long, so that a stop is seen within one.
constexpr std::chrono::milliseconds kWarehouseCancelStep{25};

bool wh_stop_set(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

}  // namespace

StatementWait statement_wait_of(const Json& settings, const std::atomic<bool>* cancel) {
  StatementWait wait;
  wait.cancel = cancel;
  if (settings.is_object())
    if (auto it = settings.find("poll_interval_ms"); it != settings.end() && it->is_number_unsigned())
      wait.interval = std::chrono::milliseconds(it->get<std::uint64_t>());
  return wait;
}

Result<std::string> warehouse_own_endpoint(std::string_view word, const std::string& endpoint) {
  if (!has_http_scheme(endpoint))
    return config_error(fmt::format("{}: endpoint {} must begin with http:// or https://", word,
                                    debug_quoted(url_for_display(endpoint))));
  return endpoint;
}

Result<HttpResponse> send_warehouse_request(std::string_view service, HttpRequest request,
                                            const std::atomic<bool>* cancel) {
  const std::string shown_url = url_for_display(request.url);
  request.stop = cancel;
  CappedAnswer answer = send_with_body_cap(http_agent(), std::move(request), kWarehouseAnswerCap);
  if (!answer.outcome) {
    if (!answer.too_big && (answer.stopped() || wh_stop_set(cancel))) return cancelled_error();
    return query_error(fmt::format("{} HTTP transport to {}: {}", service, shown_url,
                                   answer.transport_text(kWarehouseAnswerCap)));
  }
  if (answer.outcome->status >= 400)
    return query_error(fmt::format("{} HTTP {} from {}: {}", service, answer.outcome->status, shown_url,
                                   warehouse_body_excerpt(answer.outcome->body)));
  return std::move(*answer.outcome);
}

Result<Json> warehouse_response_json(std::string_view service, const HttpResponse& response) {
  auto parsed = parse_json_text(response.body);
  if (!parsed) return query_error(fmt::format("{} response not JSON: {}", service, parsed.error()));
  return std::move(*parsed);
}

Result<std::uint64_t> send_warehouse_batches(const WarehouseWrite& write, std::span<const JsonValue> rows,
                                             std::uint64_t batch_size, const std::atomic<bool>* cancel,
                                             const std::function<Result<void>(const std::string& statement)>& submit) {
  const std::size_t batches = batch_count(rows.size(), batch_size);
  std::uint64_t written = 0;
  for (std::size_t start = 0, batch = 0; start < rows.size(); start += batch_size, ++batch) {
    if (wh_stop_set(cancel)) return cancelled_error();
    const std::size_t count = std::min<std::size_t>(batch_size, rows.size() - start);
    auto sent = submit(warehouse_batch_statement(write, rows.subspan(start, count)));
    if (!sent) {
      if (sent.error().kind() != ErrorKind::Query) return std::unexpected(sent.error());
      return query_error(with_batch_progress(sent.error().message(), batch, batches, written));
    }
    written += count;
  }
  return written;
}

Result<void> wait_before_next_poll(const StatementWait& wait) {
  auto left = wait.interval;
  while (true) {
    if (wh_stop_set(wait.cancel)) return cancelled_error();
    if (left.count() <= 0) return {};
    const auto step = std::min(left, kWarehouseCancelStep);
    std::this_thread::sleep_for(step);
    left -= step;
  }
}

std::string warehouse_body_excerpt(std::string_view body, std::size_t chars) {
  const std::string text = utf8_lossy(body);
  return std::string(utf8_prefix(text, chars));
}

std::optional<std::string> json_text_at(const Json& value, std::string_view pointer) {
  const Json* at = &value;
  for (std::size_t pos = 1; pos <= pointer.size();) {
    std::size_t end = pointer.find('/', pos);
    if (end == std::string_view::npos) end = pointer.size();
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(std::string(pointer.substr(pos, end - pos)));
    if (it == at->end()) return std::nullopt;
    at = &*it;
    pos = end + 1;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

}  // namespace sorbel
