#include "engine/connectors/services/capped_http.h"

#include <string>
#include <utility>

namespace sorbel {

CappedAnswer send_with_body_cap(const HttpAgent& agent, HttpRequest request, std::size_t cap) {
  CappedAnswer out{std::unexpected(HttpTransportError{}), false};
  std::string body;
  request.body_sink = [&](std::string_view piece) {
    if (piece.size() > cap - body.size()) {
      out.too_big = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  out.response = agent.send(request);
  if (out.response && out.response->status >= 200 && out.response->status < 300)
    out.response->body = std::move(body);
  return out;
}

}  // namespace sorbel
