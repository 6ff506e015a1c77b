#pragma once
// AWS Signature Version 4 for S3-compatible object stores: the S3 header set over the shared
// signer of engine/context/aws/sigv4.h.
//
// Everything here is a pure function (the signer also reads the clock) and safe to call from
// any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/sha256.h"
#include "engine/context/aws/sigv4.h"

namespace sorbel {

// One S3 connection: credentials, signing region and where the store answers. Filled from a
// node's properties elsewhere; the signer and the object client only read it.
struct S3ClientConfig {
  // Both keys empty: an anonymous connection, whose requests go out unsigned (public buckets).
  std::string access_key;
  // Never part of any message or log line.
  std::string secret_key;
  std::string region;
  // Sent and signed as "x-amz-security-token" when present.
  std::optional<std::string> session_token;
  // A host with optional ":port", without scheme and without trailing "/".
  std::optional<std::string> endpoint;
  // "path" or "vhost"; any other value counts as not given.
  std::optional<std::string> url_style;
  bool use_tls = true;
};

// SHA-256 of the empty payload, the payload hash of every request without a body.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Signs one request at the current UTC time. `host` is the Host header as sent (lower case,
// ":port" only for a non-default port), `canonical_uri` the encoded path as sent,
// `canonical_query` the encoded, sorted query as sent (without "?"), `payload_hash` the
// lowercase hex SHA-256 of the body or "UNSIGNED-PAYLOAD". Returns the headers to set, names in
// lower case: every signed header except "host", sorted by name, then "authorization".
// Header values are signed trimmed and returned as given.
HeaderList sigv4_sign(const S3ClientConfig& credentials, std::string_view method,
                      std::string_view host, std::string_view canonical_uri,
                      std::string_view canonical_query, std::string_view payload_hash,
                      const HeaderList& extra_headers);

// The same at a given instant, so that a signature can be reproduced.
HeaderList sigv4_sign_at(std::chrono::system_clock::time_point now,
                         const S3ClientConfig& credentials, std::string_view method,
                         std::string_view host, std::string_view canonical_uri,
                         std::string_view canonical_query, std::string_view payload_hash,
                         const HeaderList& extra_headers);

// AWS URI encoding of the UTF-8 bytes of `text`: unreserved bytes (A-Z a-z 0-9 - . _ ~) stay,
// "/" stays when `keep_slashes`, every other byte becomes "%XX" (upper-case hex).
std::string aws_uri_encode(std::string_view text, bool keep_slashes);

}  // namespace sorbel
