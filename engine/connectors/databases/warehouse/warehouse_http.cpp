#include "engine/connectors/databases/warehouse/warehouse_http.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/url_userinfo.h"
#include "engine/base/utf8.h"
#include "engine/context/http_capped_answer.h"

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

Result<HttpResponse> send_warehouse_request(std::string_view service, HttpRequest request,
                                            const std::atomic<bool>* cancel) {
  const std::string shown_url = strip_url_userinfo(request.url);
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
