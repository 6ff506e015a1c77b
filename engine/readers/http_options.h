#pragma once
// Options of the connectors that speak HTTP themselves: extra headers, the authentication
// header, OAuth client credentials, per-node transport overrides, where rows sit in a response
// and AI spending limits; plus the lists of API-style source ids.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

using HttpHeaderPair = std::pair<std::string, std::string>;

// Per-node transport settings; an unset field falls back to the process-wide HttpSettings.
struct HttpOverrides {
  std::optional<std::uint64_t> read_timeout_secs;
  std::optional<std::uint64_t> connect_timeout_secs;
  std::optional<std::string> proxy;
  std::optional<std::string> user_agent;
  bool operator==(const HttpOverrides&) const = default;
};

// A client-credentials token request.
struct OAuthClientSpec {
  std::string token_url;
  std::string client_id;
  std::string client_secret;  // never logged
  std::optional<std::string> scope;
  bool basic_auth = false;  // client id and secret in an HTTP basic header instead of form fields
  bool operator==(const OAuthClientSpec&) const = default;
};

struct LlmBudgetOptions {
  std::optional<std::uint64_t> max_requests;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> max_estimated_cost_usd;
  double input_usd_per_million_tokens = 0;
  double output_usd_per_million_tokens = 0;
  bool operator==(const LlmBudgetOptions&) const = default;
};

// "headers" as an object of string values or an array of {key, value} strings, in order.
std::vector<HttpHeaderPair> http_headers_option(const Json& props);
// The header of "authType" bearer / apikey / basic with a non-empty "authToken"; none otherwise.
std::optional<HttpHeaderPair> http_auth_header(const Json& props);
// None when no transport property is set, so that the node shares the process-wide client.
std::optional<HttpOverrides> http_overrides_option(const Json& props);
// None unless the auth mode selects client credentials; an error text naming a missing setting.
// The token endpoint is declared as a host the client secret goes to ("tokenUrl", or for
// Salesforce "loginUrl" or "instanceUrl", whichever gave it).
std::expected<std::optional<OAuthClientSpec>, std::string> oauth_client_credentials(const Json& props,
                                                                                    bool salesforce);
// A JSON pointer from "$.a.b[0]"-style text (JSON responses); XML paths are only trimmed.
std::string response_path_pointer(std::string_view text, bool json);
LlmBudgetOptions llm_budget_options(const Json& props);

// The request paths of the AI steps under their base URL: chat completions (xf.ai.llm and the
// OpenAI classifier), embeddings (xf.ai.embed) and the gateway's evaluation (the zod classifier).
inline constexpr std::string_view kAiChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kAiEmbeddingsPath = "/v1/embeddings";
inline constexpr std::string_view kAiEvaluatePath = "/v1/evaluate";

// The URL an AI step posts to: `base_url` without trailing "/", then `endpoint_path` trimmed and
// without leading "/" after one "/" when it is not blank, else `default_path`. The compiler
// declares it and the step sends to it, so the two cannot differ.
std::string ai_endpoint_url(std::string_view base_url, const std::optional<std::string>& endpoint_path,
                            std::string_view default_path);

// src.graphql, src.linear and src.monday.
bool is_graphql_source(std::string_view component_id);
// The HTTP API sources that compile to the REST source stage (the GraphQL ones included).
bool is_rest_api_source(std::string_view component_id);

}  // namespace sorbel
