#pragma once
// Requests to the AWS services that speak the JSON protocol (Kinesis, DynamoDB): an HTTPS POST
// to "/" of the service's endpoint, the operation named by X-Amz-Target, a compact JSON body,
// signed with Signature Version 4 (sigv4.h).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/context/aws/sigv4.h"
#include "engine/error.h"

namespace sorbel {

// The one content type of the JSON protocol, the same for Kinesis and DynamoDB.
inline constexpr std::string_view kAwsJsonContentType = "application/x-amz-json-1.0";

// Where a service answers: `host` as the HTTP client writes the Host header (lower case, with
// ":port" only for a port other than the scheme's default; see service_endpoint.h), `url` the
// request URL ("{scheme}://{host}/").
struct AwsJsonEndpoint {
  std::string host;
  std::string url;
};

// The signing credentials of a stage. The secret key and the session token never appear in a
// message.
struct AwsJsonCredentials {
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  // Absent or empty: no security token is signed or sent.
  std::optional<std::string> session_token;
};

// The Authorization value of one JSON-protocol request made at `now`: signed headers
// content-type, host, x-amz-date, x-amz-target and, with a session token, x-amz-security-token;
// the payload hash is that of `body`, byte for byte as sent.
std::string dynamodb_signed_request(std::chrono::system_clock::time_point now, std::string_view host,
                                    std::string_view service, std::string_view target, std::string_view body,
                                    const AwsJsonCredentials& credentials);

// The headers to send with that request, in order: Content-Type, X-Amz-Date, X-Amz-Target,
// Authorization, then X-Amz-Security-Token with a session token. Host is not among them: the
// HTTP client writes it from the URL, with the same value as `host`.
HeaderList aws_json_headers(std::chrono::system_clock::time_point now, std::string_view host,
                            std::string_view service, std::string_view target, std::string_view body,
                            const AwsJsonCredentials& credentials);

// The largest answer read from a JSON-protocol service; a GetRecords answer holds at most
// 10 MiB of records, which base64 and JSON grow by about half.
inline constexpr std::size_t kAwsJsonMaxAnswerBytes = 64u << 20;

// How a failed call is worded: every message begins with the service word ("kinesis",
// "dynamodb"); the status message names the operation or not.
enum class AwsJsonStatusText { WithTarget, WithoutTarget };

// One JSON-protocol operation of `service` (the signing word, which also begins every message)
// with `body` sent byte for byte as signed, at the current time. Result: the answer's JSON.
// Errors, all Query: "{service} transport: {}" (no answer, or an answer larger than
// kAwsJsonMaxAnswerBytes), "{service} HTTP {status} {target}: {body}" or, WithoutTarget,
// "{service} HTTP {status}: {body}" (an answer of 400 or above, its body cut to its first 300
// characters; a redirect, which a signed request does not follow, likewise), "{service} parse:
// {}"; Cancelled when `stop` turns true during the request. Nothing is retried.
Result<JsonValue> aws_json_call(const AwsJsonEndpoint& endpoint, const AwsJsonCredentials& credentials,
                                std::string_view service, std::string_view target, std::string_view body,
                                AwsJsonStatusText status_text, const std::atomic<bool>* stop = nullptr);

// One Kinesis operation (`target` such as "Kinesis_20131202.GetRecords") with `request` as its
// body: aws_json_call for "kinesis", its status message naming the operation.
Result<JsonValue> kinesis_sign_request(const AwsJsonEndpoint& endpoint, const AwsJsonCredentials& credentials,
                                       std::string_view target, const Json& request,
                                       const std::atomic<bool>* stop = nullptr);

// True for a text that can stand as a region in a host name: 1 to 64 lower-case ASCII letters,
// digits and "-". A setting that is not one could point a signed request at another host.
bool aws_region_name(std::string_view region);

// The endpoint of a regional service: `override_url` when given (a setting such as
// SORBEL_KINESIS_ENDPOINT, named by `setting`), else `default_url`; "{region}" in either stands
// for the region. Config errors: "{component}: region \"{}\" is not a region name ..." and those of
// parse_service_endpoint.
Result<AwsJsonEndpoint> aws_json_endpoint(std::string_view component, std::string_view region,
                                          const std::optional<std::string>& override_url,
                                          std::string_view default_url, std::string_view setting);

}  // namespace sorbel
