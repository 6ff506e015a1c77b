#pragma once
// The Authorization value of every Snowflake SQL API request of a stage run: a personal access
// token as it is, or a key-pair JSON Web Token signed with the user's RSA key, which is what the
// service's key-pair sign-in takes. OpenSSL stays in the source file.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// How a Snowflake node signs in: a personal access token, or a user and the PEM text of an RSA
// private key (the node compiler has already read a key file). Both secrets are sent only to
// the service; no message quotes them.
struct SnowflakeAuth {
  enum class Kind { Pat, Jwt };
  Kind kind = Kind::Pat;
  std::string token;        // Pat
  std::string user;         // Jwt
  std::string private_key;  // Jwt: PEM text

  // True for the key-pair form, whose requests also carry the token-type header.
  bool keypair() const { return kind == Kind::Jwt; }
};

// The record the compiler stores ({"kind":"pat","token":...} or {"kind":"jwt","user":...,
// "private_key":...}) and its reading back; anything but "jwt" reads as the token form.
Json snowflake_auth_json(const SnowflakeAuth& auth);
SnowflakeAuth snowflake_auth_of(const Json& record);

// The account part of the qualified user name: the text before the first "-" when the
// identifier holds ".global", else before the first "."; the whole identifier when that
// separator is missing or stands first. Not upper-cased.
std::string_view snowflake_account_part(std::string_view account);

// "{ACCOUNT PART}.{USER}", both upper-cased (the user with Unicode case mapping).
std::string snowflake_qualified_user(std::string_view account, std::string_view user);

// The standard base64 (44 characters) of the SHA-256 of the public key's DER
// SubjectPublicKeyInfo, taken from an unencrypted PKCS#8 RSA private key in PEM form. Config
// errors "snowflake jwt: bad PEM: {}" and "snowflake jwt: DER encode: {}".
Result<std::string> snowflake_public_key_fingerprint(std::string_view private_key_pem);

// "Bearer {token}" for the token form (never refused, not even when empty). For the key pair,
// "Bearer {jwt}" with the header {"typ":"JWT","alg":"RS256"} and the claims "iss"
// ("{qualified user}.SHA256:{fingerprint}"), "sub" (the qualified user), "iat" (`now`, Unix
// seconds) and "exp" (`now` + 3600), signed RS256. Config errors "snowflake jwt: bad PEM: {}",
// "snowflake jwt: DER encode: {}", "snowflake jwt: key encode: {}", "snowflake jwt: sign: {}",
// each with OpenSSL's or the decoder's text, never with key material. Thread-safe.
Result<std::string> snowflake_keypair_jwt(std::string_view account, const SnowflakeAuth& auth);
Result<std::string> snowflake_keypair_jwt_at(std::string_view account, const SnowflakeAuth& auth,
                                             std::int64_t now);

}  // namespace sorbel
