// The secrecy rule's value readers (engine/base/secrecy.h, engine/base/url/userinfo.h) under sanitizers.
// Properties checked besides "no crash", for any text:
// - mask_credentials leaves no credential it found (one that occurs once in the text) and
//   changes no text that holds no credential, placeholder or user information;
// - url_for_display leaves no password in any URL's user information;
// - mask_secret_occurrences leaves no occurrence of a secret of kPlainMaskMinBytes or more;
// - strip_credentials leaves no credential it found (one that occurs once in the text), and
//   gives back what it made when asked again, as a saved asset id is read.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/secrecy.h"
#include "engine/base/url/userinfo.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

constexpr std::array<std::string_view, 26> kSecrecyTokens = {
    "://", "@", ":", "?", "&", ";", "=", "#", " ", "'", "{", "}", "\\", "password=", "PWD=",
    "token=", "${ENV:X}", "postgres://u:p@h/db", "?access_token=", "sig=", "key=", "\n",
    "\"", "postgres:", "ducklake:", "md:"};

std::vector<std::string> secrecy_seeds() {
  return {"postgresql://etl:s3cret@db:5432/app?sslmode=require&password=other",
          "host=db port=5432 password='a b\\' c' dbname=x",
          "Driver={ODBC 18};Server=s;UID=u;PWD={p;w};Encrypt=yes",
          "sent 3 rows to https://u:p@h:8443/a?x=1&api_key=k;sig=z#top done",
          "nats://a:b@h1,nats://c:d@h2?token=t",
          "https://h/a?tokenUrl=https://idp/t&token=${ENV:T}",
          "postgres:password='s3 cret' host=db dbname=lake",
          "ducklake:postgres:host=db user=etl password=s3cret",
          "Server=db;Password=\"s3;cr\"\"et\";Database=lake",
          "md:lake?motherduck_token=s3cret&x=1",
          "plain text without anything"};
}

std::optional<std::string> check_secrecy(std::string_view input, FuzzReport&) {
  // A credential that occurs once in the text (so that it is not also some other word of it)
  // is gone from the masked text.
  const std::string masked = mask_credentials(input);
  for (std::string_view credential : credential_values(input)) {
    if (credential.size() < 4 || input.find(credential) != input.rfind(credential)) continue;
    if (masked.find(credential) != std::string::npos)
      return "mask_credentials left a credential: " + std::string(credential);
  }
  // Placeholders in credential places, and user names, are masked too, though no credential.
  if (credential_values(input).empty() && input.find_first_of("${@") == std::string_view::npos && masked != input)
    return std::string("mask_credentials changed a text without credentials");

  const std::string stripped = strip_credentials(input);
  for (std::string_view credential : credential_values(input)) {
    if (credential.size() < 4 || input.find(credential) != input.rfind(credential)) continue;
    if (stripped.find(credential) != std::string::npos)
      return "strip_credentials left a credential: " + std::string(credential);
  }
  if (strip_credentials(stripped) != stripped) return "strip_credentials changed its own result: " + stripped;

  const std::string shown = url_for_display(input);
  if (!url_passwords(shown).empty()) return "url_for_display left a URL password: " + shown;

  // Replacement is leftmost and without overlaps, so a long secret cannot survive it.
  if (input.size() >= 3 * kPlainMaskMinBytes && input.find('\x01') == std::string_view::npos) {
    const std::string_view secret = input.substr(input.size() / 3, kPlainMaskMinBytes);
    if (mask_secret_occurrences(input, secret, "\x01").find(secret) != std::string::npos)
      return "mask_secret_occurrences left a long secret: " + std::string(secret);
  }
  return std::nullopt;
}

}  // namespace

const FuzzTarget& secrecy_fuzz_target() {
  static const FuzzTarget target{"secrecy", secrecy_seeds, kSecrecyTokens, check_secrecy};
  return target;
}

}  // namespace sorbel::fuzz
