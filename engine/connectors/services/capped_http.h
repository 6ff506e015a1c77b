#pragma once
// A request whose successful answer is read with a limit on its size: a peer that sends far
// more than any answer of its kind can hold fails the request instead of filling memory.

#include <cstddef>
#include <expected>

#include "engine/context/http_agent.h"

namespace sorbel {

struct CappedAnswer {
  // The agent's outcome; the body of a 2xx answer is the whole body when it fit the cap.
  std::expected<HttpResponse, HttpTransportError> response;
  // The 2xx body ran past the cap; the transfer was stopped and `response` is a transport
  // failure of kind Aborted.
  bool too_big = false;
};

// Sends `request` on `agent`, keeping at most `cap` bytes of a 2xx answer's body (answers of
// other statuses are kept as the agent keeps them). `request.body_sink` must be unset.
CappedAnswer send_with_body_cap(const HttpAgent& agent, HttpRequest request, std::size_t cap);

}  // namespace sorbel
