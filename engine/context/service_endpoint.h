#pragma once
// The base URL of a cloud service as a setting gives it (SORBEL_PUBSUB_ENDPOINT,
// SORBEL_KINESIS_ENDPOINT): checked once, so that requests are built from known parts.

#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

struct ServiceEndpoint {
  // "http" or "https", lower case.
  std::string scheme;
  // The Host header as the HTTP client writes it: the host in lower case (IPv6 in brackets),
  // ":port" only when the port is not the scheme's default.
  std::string host;
  // "{scheme}://{host}", no trailing "/": request paths are appended to it.
  std::string base_url;
};

// Reads `url`: http or https, a host with an optional port, no user information, and no path
// beyond a single "/", no query and no fragment. Errors are Config, begin with `setting`, and
// never quote the URL (it may carry a password).
Result<ServiceEndpoint> parse_service_endpoint(std::string_view url, std::string_view setting);

}  // namespace sorbel
