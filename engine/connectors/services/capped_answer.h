#pragma once
// One request whose answer is read into memory, up to a cap: a service that answers with more
// than a stage can hold is refused instead of filling the process's memory.

#include <cstddef>
#include <expected>
#include <string>

#include "engine/context/http_agent.h"

namespace sorbel {

// The most a JSON answer of the Salesforce and DHIS2 stages may hold; their answers carry one
// outcome per record of a request, a few hundred bytes each.
inline constexpr std::size_t kServiceAnswerCap = std::size_t{64} << 20;

// How a capped request ended. `too_big`: the body of a 2xx answer passed the cap and the
// transfer was stopped (the outcome is then a transport failure).
struct CappedAnswer {
  std::expected<HttpResponse, HttpTransportError> outcome;
  bool too_big = false;

  // True when the run's stop flag ended the request.
  bool stopped() const { return !outcome && outcome.error().kind == HttpTransportError::Kind::Stopped; }
  // The transport failure as a message: "the answer is larger than {cap} bytes", or the
  // client's text without any URL's user information. Only for a failed outcome.
  std::string transport_text(std::size_t cap) const;
};

// Sends `request` on the shared agent (http_agent), keeping at most `cap` bytes of a 2xx body
// in the response. The request's own body_sink is replaced.
CappedAnswer send_with_answer_cap(HttpRequest request, std::size_t cap);

}  // namespace sorbel
