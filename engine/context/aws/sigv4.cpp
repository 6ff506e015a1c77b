/*
 * Computes a Signature Version 4 Authorization value in stages: a canonical text of the request, a
 * string to sign that holds the hash of that text, and an HMAC under a key derived from the
 * secret, date, region and service. The timestamp and the scope's date come from the same instant,
 * so they agree even around midnight UTC. Nothing is kept between calls.
 */
#include "engine/context/aws/sigv4.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "engine/base/sha256.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

std::string_view sigv4_digest_bytes(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The longer of the two patterns used here yields 16 characters, such as 20240604T101112Z, so 32
// bytes are enough. For a text that does not fit, strftime returns 0 and the result is empty.
std::string sigv4_utc_text(std::chrono::system_clock::time_point now, const char* pattern) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string sigv4_date_time(std::chrono::system_clock::time_point now) {
  return sigv4_utc_text(now, "%Y%m%dT%H%M%SZ");
}

std::string sigv4_date(std::chrono::system_clock::time_point now) { return sigv4_utc_text(now, "%Y%m%d"); }

Sigv4Signature sigv4_authorization(std::chrono::system_clock::time_point now, const Sigv4Key& key,
                                   std::string_view method, std::string_view canonical_uri,
                                   std::string_view canonical_query, std::string_view payload_hash,
                                   const HeaderList& headers) {
  const std::string timestamp = sigv4_date_time(now);
  const std::string date = sigv4_date(now);

  Sigv4Signature out;
  out.headers.reserve(headers.size());
  for (const auto& [name, value] : headers) out.headers.emplace_back(ascii_lower(name), value);
  std::stable_sort(out.headers.begin(), out.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : out.headers) {
    canonical_headers += fmt::format("{}:{}\n", name, trim_view(value));
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  // canonical_headers already ends in a newline, so the newline after it makes the blank line the
  // standard requires before the signed names.
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri, canonical_query, canonical_headers,
                  signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, key.region, key.service);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope, sha256_hex(canonical_request));

  // The chain passes on the raw 32 bytes, not their hex text. A new digest is complete before it
  // replaces the one the view points into.
  Sha256Digest signing_key = hmac_sha256("AWS4" + std::string(key.secret_access_key), date);
  signing_key = hmac_sha256(sigv4_digest_bytes(signing_key), key.region);
  signing_key = hmac_sha256(sigv4_digest_bytes(signing_key), key.service);
  signing_key = hmac_sha256(sigv4_digest_bytes(signing_key), "aws4_request");
  const std::string signature = hex_encode(hmac_sha256(sigv4_digest_bytes(signing_key), string_to_sign));

  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  key.access_key_id, scope, signed_headers, signature);
  return out;
}

}  // namespace sorbel
