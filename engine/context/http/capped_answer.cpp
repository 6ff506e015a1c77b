/*
 * Sends a request through the agent, holding a 2xx body to a byte cap, and words the failure.
 */
#include "engine/context/http/capped_answer.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/base/url/userinfo.h"

namespace sorbel {

// Call only when too_big is set or outcome holds an error.
std::string CappedAnswer::transport_text(std::size_t cap) const {
  if (too_big) return fmt::format("the answer is larger than {} bytes", cap);
  return url_for_display(outcome.error().message);
}

CappedAnswer send_with_body_cap(const HttpAgent& agent, HttpRequest request, std::size_t cap) {
  std::string body;
  bool too_big = false;
  request.body_sink = [&](std::string_view piece) {
    // The held size never exceeds cap, so this cannot wrap: with cap 10 and 8 held, 2 more bytes
    // fit, 3 stop the transfer.
    if (piece.size() > cap - body.size()) {
      too_big = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  CappedAnswer answer{agent.send(request), false};
  if (too_big) {
    answer.too_big = true;
    // Keeps too_big from ever accompanying a successful outcome.
    if (answer.outcome) answer.outcome = std::unexpected(HttpTransportError{HttpTransportError::Kind::Aborted, {}});
    return answer;
  }
  // A 2xx body went to the sink; other bodies stay in the response.
  if (answer.outcome && answer.outcome->status >= 200 && answer.outcome->status < 300)
    answer.outcome->body = std::move(body);
  return answer;
}

}  // namespace sorbel
