#pragma once
// A request whose successful answer is read into memory up to a cap: a service that answers
// with more than a stage can hold fails the request instead of filling the process's memory.
// Shared by the connectors that read whole JSON answers (warehouses, SaaS APIs, search engines).

#include <cstddef>
#include <expected>
#include <string>

#include "engine/context/http/agent.h"

namespace sorbel {

struct CappedAnswer {
  // The agent's outcome; the body of a 2xx answer is the whole body when it fit the cap.
  std::expected<HttpResponse, HttpTransportError> outcome;
  // The 2xx body ran past the cap: the transfer was stopped and `outcome` is a transport failure
  // of kind Aborted.
  bool too_big = false;

  // True when the run's stop flag ended the request.
  bool stopped() const { return !outcome && outcome.error().kind == HttpTransportError::Kind::Stopped; }
  // The transport failure as a message: "the answer is larger than {cap} bytes", or the
  // client's text without any URL's user information. Only for a failed outcome.
  std::string transport_text(std::size_t cap) const;
};

// Sends `request` on `agent`, keeping at most `cap` bytes of a 2xx answer's body (answers of
// other statuses are kept as the agent keeps them: at most 1 MiB of one of 400 or above).
// The request's own body_sink is replaced.
CappedAnswer send_with_body_cap(const HttpAgent& agent, HttpRequest request, std::size_t cap);

}  // namespace sorbel
