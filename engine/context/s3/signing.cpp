/*
 * Builds the headers that authenticate one S3 request and provides the percent-encoding used for
 * its URL parts. sigv4_sign reads the clock and hands over to sigv4_sign_at, which assembles the
 * S3 headers, has the shared signer compute the signature and returns what the HTTP client must
 * set. The host, path and query passed in must be exactly those sent, or the store computes a
 * different signature and refuses the request.
 */
#include "engine/context/s3/signing.h"

#include <utility>

namespace sorbel {

std::string aws_uri_encode(std::string_view text, bool keep_slashes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters: a space becomes %20 and a two-byte UTF-8 letter such as é
  // becomes %C3%A9. The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F.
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
  HeaderList headers;
  headers.emplace_back("host", std::string(host));
  headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  // The same instant goes to the signer below, so the date header and the signature agree.
  headers.emplace_back("x-amz-date", sigv4_date_time(now));
  if (credentials.session_token) {
    headers.emplace_back("x-amz-security-token", *credentials.session_token);
  }
  // Added before signing, so the signature covers the caller's headers as well.
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());

  const Sigv4Key key{credentials.access_key, credentials.secret_key, credentials.region, "s3"};
  Sigv4Signature signature =
      sigv4_authorization(now, key, method, canonical_uri, canonical_query, payload_hash, headers);

  HeaderList out;
  out.reserve(signature.headers.size());
  for (auto& h : signature.headers) {
    // The HTTP client writes Host itself from the URL; sending it twice would break the request.
    if (h.first != "host") out.push_back(std::move(h));
  }
  // Appended last because it carries the signature over the other headers and cannot be part of
  // what is signed.
  out.emplace_back("authorization", std::move(signature.authorization));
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
