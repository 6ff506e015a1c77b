#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) for the binary records the workspace keeps as
// text: bundle secrets files, manifest keys and signatures.

#include <expected>
#include <string>
#include <string_view>

namespace sorbel {

// The padded base64 text of the bytes.
std::string encode_base64(std::string_view bytes);

// Strict decoding: the length is a multiple of four, "=" only as the last one or two symbols,
// and the bits after the last full byte are zero, so that every byte string has one text form.
// Errors: "invalid length {}", "invalid symbol at offset {}", "invalid last symbol at offset {}".
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without "=" padding, as JSON Web Tokens,
// JSON Web Keys and PKCE carry bytes.
std::string encode_base64url(std::string_view bytes);

// Strict decoding of the unpadded URL-safe form: any "=", "+" or "/" is refused, and the bits
// after the last full byte must be zero. Errors as decode_base64 ("invalid length {}" for a
// length that leaves a single symbol over).
std::expected<std::string, std::string> decode_base64url(std::string_view text);

}  // namespace sorbel
