#pragma once
// The base URL of a cloud service as a setting gives it (SORBEL_PUBSUB_ENDPOINT,
// SORBEL_KINESIS_ENDPOINT): checked once, so that requests are built from known parts. The
// services' own addresses, which apply without a setting, are here too: the stage's compiler
// declares the endpoint its executor will call from the same texts.

#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// The public endpoints; "{region}" stands for the stage's region.
inline constexpr std::string_view kPubSubDefaultEndpoint = "https://pubsub.googleapis.com";
inline constexpr std::string_view kKinesisDefaultEndpoint = "https://kinesis.{region}.amazonaws.com";
inline constexpr std::string_view kDynamoDbDefaultEndpoint = "https://dynamodb.{region}.amazonaws.com";
inline constexpr std::string_view kHubDefaultEndpoint = "https://huggingface.co";

// `override_url` when given, else `default_url`, with every "{region}" replaced by `region`.
std::string regional_endpoint_text(std::string_view region, const std::optional<std::string>& override_url,
                                   std::string_view default_url);

// The Hugging Face Hub's base URL: SORBEL_HF_ENDPOINT when set (Config error when it is not a
// scheme, host and port), else kHubDefaultEndpoint.
Result<std::string> hub_base_url();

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
