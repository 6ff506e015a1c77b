/*
 * Builds a signed JSON-protocol POST, sends it and turns the answer into JSON or a worded error.
 * The signature and the headers sent are made separately from the same arguments, so instant,
 * host, target, body and token have to be identical on both sides or the service rejects the
 * request. kinesis_sign_request ties this together: it serializes the body, reads the clock, has
 * the headers made, sends, and then checks the outcome in a fixed order.
 */
#include "engine/context/aws_json_request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/sha256.h"
#include "engine/base/utf8.h"
#include "engine/context/http_agent.h"

namespace sorbel {

namespace {

// Both the signing and the sending code ask this one test, so the token header is signed exactly
// when it is sent. The pointer refers into `credentials` and is valid as long as they are.
const std::string* aws_json_session_token(const AwsJsonCredentials& credentials) {
  return credentials.session_token && !credentials.session_token->empty() ? &*credentials.session_token : nullptr;
}

Sigv4Signature aws_json_signature(std::chrono::system_clock::time_point now, std::string_view host,
                                  std::string_view service, std::string_view target, std::string_view body,
                                  const AwsJsonCredentials& credentials) {
  HeaderList headers;
  headers.emplace_back("content-type", std::string(kAwsJsonContentType));
  headers.emplace_back("host", std::string(host));
  headers.emplace_back("x-amz-date", sigv4_date_time(now));
  headers.emplace_back("x-amz-target", std::string(target));
  if (const std::string* token = aws_json_session_token(credentials))
    headers.emplace_back("x-amz-security-token", *token);
  // The fixed "/" and the empty query match an endpoint URL that is the bare root; a URL with
  // another path would not fit this signature.
  const Sigv4Key key{credentials.access_key_id, credentials.secret_access_key, credentials.region, service};
  return sigv4_authorization(now, key, "POST", "/", "", sha256_hex(body), headers);
}

}  // namespace

std::string dynamodb_signed_request(std::chrono::system_clock::time_point now, std::string_view host,
                                    std::string_view service, std::string_view target, std::string_view body,
                                    const AwsJsonCredentials& credentials) {
  return aws_json_signature(now, host, service, target, body, credentials).authorization;
}

HeaderList aws_json_headers(std::chrono::system_clock::time_point now, std::string_view host,
                            std::string_view service, std::string_view target, std::string_view body,
                            const AwsJsonCredentials& credentials) {
  HeaderList out;
  out.emplace_back("Content-Type", std::string(kAwsJsonContentType));
  out.emplace_back("X-Amz-Date", sigv4_date_time(now));
  out.emplace_back("X-Amz-Target", std::string(target));
  // Signed with the same `now` as X-Amz-Date above: the timestamp is part of the signed text.
  out.emplace_back("Authorization", dynamodb_signed_request(now, host, service, target, body, credentials));
  if (const std::string* token = aws_json_session_token(credentials))
    out.emplace_back("X-Amz-Security-Token", *token);
  return out;
}

Result<JsonValue> kinesis_sign_request(const AwsJsonEndpoint& endpoint, const AwsJsonCredentials& credentials,
                                       std::string_view target, const Json& request,
                                       const std::atomic<bool>* stop) {
  // Serialized once, because the signature covers the hash of these exact bytes.
  const std::string body = json_to_compact(request);
  // One reading of the clock per request: a long polling loop never reuses an expired signature.
  const auto now = std::chrono::system_clock::now();

  HttpRequest http;
  http.method = "POST";
  http.url = endpoint.url;
  http.headers = aws_json_headers(now, endpoint.host, "kinesis", target, body, credentials);
  http.body = body;
  // A signed request is bound to the host it was signed for.
  http.follow_redirects = false;
  http.stop = stop;
  std::string answer;
  bool too_big = false;
  // The size is tested before a piece is appended, so `answer` never grows beyond the cap; an
  // answer of exactly the cap still passes. Returning false refuses the rest.
  http.body_sink = [&](std::string_view piece) {
    if (answer.size() + piece.size() > kAwsJsonMaxAnswerBytes) {
      too_big = true;
      return false;
    }
    answer.append(piece);
    return true;
  };

  auto response = http_agent().send(http);
  // Tested before the response itself, so that a transfer ended by the sink is reported as too
  // large and not as some other transport failure.
  if (too_big)
    return query_error(fmt::format("kinesis transport: the {} answer is larger than {} bytes", target,
                                   kAwsJsonMaxAnswerBytes));
  if (!response) {
    if (response.error().kind == HttpTransportError::Kind::Stopped) return cancelled_error();
    return query_error(fmt::format("kinesis transport: {}", response.error().message));
  }
  if (response->status >= 400) {
    // Made valid UTF-8 first, so the cut to 300 works on whole characters.
    const std::string text = utf8_lossy(response->body);
    return query_error(fmt::format("kinesis HTTP {} {}: {}", response->status, target, utf8_prefix(text, 300)));
  }
  if (response->status >= 300)
    return query_error(fmt::format("kinesis HTTP {} {}: the service answered with a redirect, which a signed "
                                   "request does not follow",
                                   response->status, target));
  auto parsed = parse_json_text(answer);
  if (!parsed) return query_error(fmt::format("kinesis parse: {}", parsed.error()));
  return JsonValue(std::move(*parsed));
}

}  // namespace sorbel
