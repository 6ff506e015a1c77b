/*
 * Turns an ID token's text into a subject, a name and a console role, or into the text of the
 * first refusal. The token is split and its header read, a key is picked from the set by that
 * header, and the signature is checked before the claims are even parsed. The claims then pass the
 * validator's checks, the console's own requirements, and last the choice of role and name. The
 * entry point that fetches keys reads the header once before asking the provider, then hands over
 * to the one that takes keys, which reads it again.
 */
#include "console/identity/oidc_id_token.h"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "console/identity/oidc_discovery.h"
#include "console/identity/rs256_key.h"
#include "engine/base/base64_text.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

struct OidcTokenHeader {
  std::string alg;
  // Empty when the header has no kid or a null one; the key is then chosen without comparing ids.
  std::optional<std::string> kid;
};

// The three segments of a compact JWS, and the header read from the first.
struct OidcTokenParts {
  // Views into the caller's token, so the parts must not outlive that text.
  std::string_view header_b64;
  std::string_view payload_b64;
  std::string_view signature_b64;
  OidcTokenHeader header;
};

// A JSON object from one base64url segment; the description names what failed.
std::expected<Json, std::string> oidc_segment_object(std::string_view segment,
                                                     std::string_view what) {
  auto bytes = decode_base64url(segment);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", what, bytes.error()));
  auto value = parse_json_text(*bytes);
  if (!value) return std::unexpected(fmt::format("{}: {}", what, value.error()));
  if (!value->is_object())
    return std::unexpected(fmt::format("{}: not a JSON object", what));
  return std::move(*value);
}

// Steps 1 and 2 of every verification: the token's shape, its header, and RS256 only.
std::expected<OidcTokenParts, std::string> oidc_token_parts(std::string_view token) {
  auto header_error = [](std::string_view d) {
    return std::unexpected(fmt::format("OIDC id_token header: {}", d));
  };
  // Tested before any searching or decoding, so an oversized token costs next to nothing.
  if (token.size() > kOidcMaxTokenBytes)
    return header_error(fmt::format("the token is longer than {} bytes", kOidcMaxTokenBytes));
  const auto first = token.find('.');
  // Without a first dot the search is skipped, because npos + 1 would wrap to 0 and start over.
  // "a.b" lacks the second dot and "a.b.c.d" has a third, so both are refused; "a..c" passes here
  // and its empty payload is left to the later steps.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return header_error("the token is not three segments separated by \".\"");
  OidcTokenParts parts;
  parts.header_b64 = token.substr(0, first);
  // For "ab.cde.f" the dots are at 2 and 6, so the payload is 6 - 2 - 1 = 3 characters from
  // position 3: "cde".
  parts.payload_b64 = token.substr(first + 1, second - first - 1);
  parts.signature_b64 = token.substr(second + 1);
  auto header = oidc_segment_object(parts.header_b64, "header");
  if (!header) return header_error(header.error());
  auto alg = header->find("alg");
  if (alg == header->end()) return header_error("missing field `alg`");
  if (!alg->is_string()) return header_error("the alg member is not a string");
  parts.header.alg = alg->get<std::string>();
  if (auto kid = header->find("kid"); kid != header->end() && !kid->is_null()) {
    if (!kid->is_string()) return header_error("the kid member is not a string");
    parts.header.kid = kid->get<std::string>();
  }
  // Only the provider's RSA keys may sign: an HMAC token would be "signed" with a value anyone
  // can read from the key set, and "none" with nothing.
  if (parts.header.alg != "RS256")
    return std::unexpected(
        fmt::format("OIDC id_token algorithm {} is not supported", parts.header.alg));
  return parts;
}

// Takes the first key in set order that is RSA, is not marked for another algorithm and, when the
// token names a kid, carries that same kid. Only this one key is tried: if its signature check
// fails, the token is refused without a look at the rest. The pointer leads into `keys` and is
// valid only while that vector is unchanged.
const Jwk* oidc_choose_key(const std::vector<Jwk>& keys, const OidcTokenHeader& header) {
  for (const Jwk& key : keys) {
    if (key.kty != "RSA") continue;
    if (key.alg && *key.alg != "RS256") continue;
    if (header.kid && key.kid != header.kid) continue;
    return &key;
  }
  return nullptr;
}

// A text claim; missing or of another type reads as empty.
std::string oidc_text_claim(const Json& claims, std::string_view name) {
  auto it = claims.find(std::string(name));
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "aud" may be one text or a list. Comparison is exact, and other entries do not matter: ["api",
// "console"] is accepted for the client "console". Items that are not text are passed over.
bool oidc_audience_has(const Json& aud, std::string_view client_id) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == client_id;
  if (aud.is_array())
    for (const auto& item : aud)
      if (item.is_string() && item.get_ref<const std::string&>() == client_id) return true;
  return false;
}

// The validator's checks: signature, "exp" and "nbf" with the leeway, "iss" and "aud". The
// description of the first failure, or the claims.
std::expected<Json, std::string> oidc_validate_jwt(const OidcTokenParts& parts,
                                                   const Rs256PublicKey& key,
                                                   const OidcConfig& config, std::int64_t now) {
  auto signature = decode_base64url(parts.signature_b64);
  if (!signature) return std::unexpected(fmt::format("signature: {}", signature.error()));
  // The signature covers the two segments as they arrived. Decoding and encoding them again could
  // change spacing or member order, and a good signature would then fail.
  const std::string signed_text = fmt::format("{}.{}", parts.header_b64, parts.payload_b64);
  if (!key.verifies(signed_text, *signature))
    return std::unexpected(std::string("the signature does not verify with the provider's key"));
  // Parsed only after the signature holds, so no claim from an unsigned payload influences the
  // result or the error text.
  auto claims = oidc_segment_object(parts.payload_b64, "claims");
  if (!claims) return claims;

  // Compared as doubles because both times may carry a fraction. With now = 1000 and a leeway of
  // 60, an exp of 940 still passes and 939 does not; an nbf of 1060 passes and 1061 does not.
  const double leeway = static_cast<double>(kOidcClockLeewaySecs);
  const double now_secs = static_cast<double>(now);
  auto exp = claims->find("exp");
  if (exp == claims->end()) return std::unexpected(std::string("missing required claim `exp`"));
  if (!exp->is_number()) return std::unexpected(std::string("the claim `exp` is not a number"));
  if (exp->get<double>() < now_secs - leeway)
    return std::unexpected(std::string("the token has expired"));
  // A token issued for later is not valid yet: without this check a token minted ahead of
  // time (or by a provider whose clock runs fast) would be accepted before its start.
  if (auto nbf = claims->find("nbf"); nbf != claims->end() && !nbf->is_null()) {
    if (!nbf->is_number()) return std::unexpected(std::string("the claim `nbf` is not a number"));
    if (nbf->get<double>() > now_secs + leeway)
      return std::unexpected(std::string("the token is not valid yet (nbf)"));
  }

  auto iss = claims->find("iss");
  if (iss == claims->end()) return std::unexpected(std::string("missing required claim `iss`"));
  // The configured issuer loses all its trailing slashes, and the token may then state that base
  // bare or with a single slash; two slashes in the token are refused.
  const std::string_view base = oidc_issuer_base(config.issuer);
  if (!iss->is_string() || (iss->get_ref<const std::string&>() != base &&
                            iss->get_ref<const std::string&>() != fmt::format("{}/", base)))
    return std::unexpected(std::string("the issuer is not accepted"));

  auto aud = claims->find("aud");
  if (aud == claims->end()) return std::unexpected(std::string("missing required claim `aud`"));
  if (!oidc_audience_has(*aud, config.client_id))
    return std::unexpected(std::string("the audience is not accepted"));
  return std::move(*claims);
}

// "exp" as whole Unix seconds; missing, fractional or not a number reads as 0.
std::int64_t oidc_whole_seconds_claim(const Json& claims, std::string_view name) {
  auto it = claims.find(std::string(name));
  if (it == claims.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    // 1700000000.0 counts as whole, 1700000000.5 does not. The bound lies below the largest 64-bit
    // value, about 9.22e18, so the cast cannot overflow.
    if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9.0e18)
      return static_cast<std::int64_t>(v);
  }
  // For "exp" the caller takes 0 as long past, so a fractional expiry that satisfied the validator
  // is still refused as expired.
  return 0;
}

// A text claim must equal `contains` in full, and a list claim must hold an equal item: "admin"
// matches neither "admins" nor "site admin". The claim is looked up by its whole name at the top
// level, so a dotted name is no path into nested objects.
bool oidc_mapping_matches(const RoleMapping& mapping, const Json& claims) {
  auto it = claims.find(mapping.claim);
  if (it == claims.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == mapping.contains;
  if (it->is_array())
    for (const auto& item : *it)
      if (item.is_string() && item.get_ref<const std::string&>() == mapping.contains) return true;
  return false;
}

std::string oidc_joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

// Returns at the first failure, so the order of the steps decides which text the user sees when
// several things are wrong.
std::expected<OidcIdentity, std::string> verify_oidc_id_token_with_keys(
    const OidcConfig& config, const std::vector<Jwk>& keys, std::string_view id_token,
    std::string_view expected_nonce, std::int64_t now_unix_secs) {
  auto parts = oidc_token_parts(id_token);
  if (!parts) return std::unexpected(std::move(parts).error());

  const Jwk* jwk = oidc_choose_key(keys, parts->header);
  if (!jwk) return std::unexpected(std::string("OIDC jwks has no usable RSA key for this token"));
  auto key = Rs256PublicKey::from_jwk(jwk->n, jwk->e);
  if (!key) return std::unexpected(fmt::format("OIDC jwks key: {}", key.error()));

  auto validated = oidc_validate_jwt(*parts, *key, config, now_unix_secs);
  if (!validated)
    return std::unexpected(fmt::format("OIDC id_token is not valid: {}", validated.error()));
  const Json& claims = *validated;

  // The validator has tested issuer and audience already, so a mismatch is reported there, behind
  // the "OIDC id_token is not valid" prefix.
  const std::string iss = oidc_text_claim(claims, "iss");
  const std::string_view base = oidc_issuer_base(config.issuer);
  if (oidc_issuer_base(iss) != base)
    return std::unexpected(
        fmt::format("token issuer {} is not {}", debug_quoted(iss), debug_quoted(base)));

  auto aud = claims.find("aud");
  if (aud == claims.end() || !oidc_audience_has(*aud, config.client_id))
    return std::unexpected(std::string("token audience does not include this client"));

  // Ties the token to the login that was begun. A nonce that is missing or not text reads as empty
  // and differs from any non-empty expected value.
  if (oidc_text_claim(claims, "nonce") != expected_nonce)
    return std::unexpected(std::string("token nonce does not match this login"));

  // No leeway here: a token the validator let through within its leeway has still expired.
  if (oidc_whole_seconds_claim(claims, "exp") <= now_unix_secs)
    return std::unexpected(std::string("token has expired"));

  OidcIdentity identity;
  // A numeric "sub" reads as empty and is refused like a missing one.
  identity.subject = oidc_text_claim(claims, "sub");
  if (identity.subject.empty()) return std::unexpected(std::string("token has no subject"));

  if (!config.acr_values.empty()) {
    const std::string acr = oidc_text_claim(claims, "acr");
    if (acr.empty())
      return std::unexpected(fmt::format(
          "the identity provider returned no acr claim, and this console requires one of: {}",
          oidc_joined(config.acr_values)));
    bool accepted = false;
    for (const auto& v : config.acr_values) accepted = accepted || v == acr;
    if (!accepted)
      return std::unexpected(
          fmt::format("authentication context {} is not one this console accepts: {}",
                      debug_quoted(acr), oidc_joined(config.acr_values)));
  }

  // One method in common is enough: ["pwd", "otp"] meets a requirement of ["otp", "hwk"]. An "amr"
  // given as plain text is treated as missing.
  if (!config.amr_required.empty()) {
    auto amr = claims.find("amr");
    if (amr == claims.end() || !amr->is_array())
      return std::unexpected(fmt::format(
          "the identity provider returned no amr claim, so it did not report multi-factor "
          "authentication; this console requires one of: {}",
          oidc_joined(config.amr_required)));
    // Items that are not text are dropped; if none remain, the refusal shows "amr []".
    std::vector<std::string> used;
    for (const auto& item : *amr)
      if (item.is_string()) used.push_back(item.get<std::string>());
    bool met = false;
    for (const auto& u : used)
      for (const auto& r : config.amr_required) met = met || u == r;
    if (!met)
      return std::unexpected(fmt::format("the login used amr [{}], and this console requires one of: {}",
                                         oidc_joined(used), oidc_joined(config.amr_required)));
  }

  // List order is the precedence, not the rank of the role: a user who matches two mappings gets
  // the earlier one, even if the later grants more. Without the break the last match would win.
  std::optional<ConsoleRole> role;
  for (const auto& mapping : config.role_mappings) {
    if (oidc_mapping_matches(mapping, claims)) {
      role = mapping.role;
      break;
    }
  }
  if (!role) role = config.default_role;
  if (!role)
    return std::unexpected(
        std::string("signed in, but no role mapping matched and no defaultRole is configured"));
  identity.role = *role;

  // The subject stands unless a claim has visible text. With a name of "  " and a
  // preferred_username of "user7" the result is "user7". Trimming serves only the test; the chosen
  // text is kept as sent.
  identity.name = identity.subject;
  for (const char* claim : {"name", "preferred_username", "email"}) {
    auto it = claims.find(claim);
    if (it != claims.end() && it->is_string() &&
        !trim_view(it->get_ref<const std::string&>()).empty()) {
      identity.name = it->get<std::string>();
      break;
    }
  }
  return identity;
}

std::expected<OidcIdentity, std::string> verify_oidc_id_token(const OidcConfig& config,
                                                              const std::string& jwks_url,
                                                              std::string_view id_token,
                                                              std::string_view expected_nonce,
                                                              std::int64_t now_unix_secs) {
  // The shape and the algorithm first, so that a token no key could ever verify costs no
  // request to the provider.
  auto parts = oidc_token_parts(id_token);
  if (!parts) return std::unexpected(std::move(parts).error());
  // fetch_oidc_document does not test the scheme itself, so a plain-http address has to be stopped
  // before the call.
  if (!is_https_url(jwks_url))
    return std::unexpected(fmt::format("OIDC jwks: {} is not an https URL", debug_quoted(jwks_url)));
  auto body = fetch_oidc_document(jwks_url);
  if (!body) return std::unexpected(fmt::format("OIDC jwks: {}", body.error()));
  auto keys = jwk_set_from_json(*body);
  if (!keys) return std::unexpected(fmt::format("OIDC jwks: {}", keys.error()));
  return verify_oidc_id_token_with_keys(config, *keys, id_token, expected_nonce, now_unix_secs);
}

// Subject "u-17" with name "Kim" gives "u-17 (Kim)". Verification yields a non-blank claim or the
// subject as name, so the blank test matters for identities built elsewhere.
std::string oidc_console_label(const OidcIdentity& identity) {
  if (trim_view(identity.name).empty() || identity.name == identity.subject)
    return identity.subject;
  return fmt::format("{} ({})", identity.subject, identity.name);
}

}  // namespace sorbel
