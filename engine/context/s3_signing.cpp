/*
 * Signs S3 requests with AWS Signature Version 4 and returns the headers to send. The request is
 * reduced to one canonical text, whose hash goes into a string to sign; a key derived from the
 * secret, day, region and service then signs that string. One entry point reads the system clock
 * and hands it to the other, which works from its arguments alone, so a fixed time gives a
 * repeatable signature.
 */
#include "engine/context/s3_signing.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "engine/base/text.h"

namespace sorbel {

namespace {

// Exposes the raw digest bytes, not hex, so that one HMAC's output can key the next. The view is
// valid only while `d` lives.
std::string_view as_text(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string utc_text(std::chrono::system_clock::time_point now, const char* pattern) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string aws_uri_encode(std::string_view text, bool keep_slashes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: a negative char would index kDigits out of range. A space (0x20)
  // becomes %20, and a "%" becomes %25, so text that is already encoded gets encoded twice.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (c == '/' && keep_slashes)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

HeaderList sigv4_sign_at(std::chrono::system_clock::time_point now,
                         const S3ClientConfig& credentials, std::string_view method,
                         std::string_view host, std::string_view canonical_uri,
                         std::string_view canonical_query, std::string_view payload_hash,
                         const HeaderList& extra_headers) {
  // Both texts come from the same `now`, so the day in the scope cannot differ from the
  // timestamp's around midnight.
  const std::string timestamp = utc_text(now, "%Y%m%dT%H%M%SZ");
  const std::string date = utc_text(now, "%Y%m%d");

  HeaderList headers;
  headers.emplace_back("host", std::string(host));
  headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  headers.emplace_back("x-amz-date", timestamp);
  if (credentials.session_token) {
    headers.emplace_back("x-amz-security-token", *credentials.session_token);
  }
  for (const auto& [name, value] : extra_headers) headers.emplace_back(ascii_lower(name), value);
  // The signature covers the headers in name order, hence the lower-casing before the sort. Equal
  // names keep the order in which they were added.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += fmt::format("{}:{}\n", name, trim_view(value));
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  // canonical_headers already ends in a newline, so the format leaves the blank line SigV4
  // requires before the signed names. URI and query enter unchanged: the caller must have encoded
  // and ordered them.
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri, canonical_query,
                  canonical_headers, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, credentials.region);
  const std::string string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope,
                                                 sha256_hex(canonical_request));

  Sha256Digest key = hmac_sha256("AWS4" + credentials.secret_key, date);
  key = hmac_sha256(as_text(key), credentials.region);
  key = hmac_sha256(as_text(key), "s3");
  key = hmac_sha256(as_text(key), "aws4_request");
  const std::string signature = hex_encode(hmac_sha256(as_text(key), string_to_sign));

  HeaderList out;
  out.reserve(headers.size());
  for (auto& h : headers) {
    // The HTTP client writes Host itself from the URL; sending it twice would break the request.
    if (h.first != "host") out.push_back(std::move(h));
  }
  out.emplace_back("authorization",
                   fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                               credentials.access_key, scope, signed_headers, signature));
  return out;
}

HeaderList sigv4_sign(const S3ClientConfig& credentials, std::string_view method,
                      std::string_view host, std::string_view canonical_uri,
                      std::string_view canonical_query, std::string_view payload_hash,
                      const HeaderList& extra_headers) {
  return sigv4_sign_at(std::chrono::system_clock::now(), credentials, method, host, canonical_uri,
                       canonical_query, payload_hash, extra_headers);
}

}  // namespace sorbel
