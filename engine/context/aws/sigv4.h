#pragma once
// AWS Signature Version 4, the one signer of every AWS-style request the engine sends: S3
// object requests (engine/context/s3/signing.h) and the JSON-protocol services (json_request.h).
// Callers choose the headers to sign and the service word; this file computes the signature.
//
// Pure functions apart from nothing: the caller passes the instant, so a signature can be
// reproduced. Safe to call from any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Who signs and for what. Borrowed texts: they must outlive the call. The secret key never
// appears in any result.
struct Sigv4Key {
  std::string_view access_key_id;
  std::string_view secret_access_key;
  std::string_view region;
  // "s3", "kinesis", "dynamodb": the third element of the credential scope.
  std::string_view service;
};

struct Sigv4Signature {
  // The signed headers, names in lower case, sorted by name byte by byte, values as given.
  HeaderList headers;
  // "AWS4-HMAC-SHA256 Credential={key id}/{scope}, SignedHeaders={names}, Signature={hex}".
  std::string authorization;
};

// The request time as signed: "%Y%m%dT%H%M%SZ" (the x-amz-date header) and "%Y%m%d" (the
// credential scope), both in UTC.
std::string sigv4_date_time(std::chrono::system_clock::time_point now);
std::string sigv4_date(std::chrono::system_clock::time_point now);

// Signs one request made at `now`. `headers` are every header to sign, "host" and "x-amz-date"
// (sigv4_date_time of `now`) included; names may be in any case. `canonical_uri` is the encoded
// path as sent, `canonical_query` the encoded, sorted query as sent (without "?"),
// `payload_hash` the lower-case hex SHA-256 of the body (or "UNSIGNED-PAYLOAD"). Header values
// are signed trimmed of blanks at both ends; inner blanks are kept. Cannot fail: HMAC takes a
// key of any length.
Sigv4Signature sigv4_authorization(std::chrono::system_clock::time_point now, const Sigv4Key& key,
                                   std::string_view method, std::string_view canonical_uri,
                                   std::string_view canonical_query, std::string_view payload_hash,
                                   const HeaderList& headers);

}  // namespace sorbel
