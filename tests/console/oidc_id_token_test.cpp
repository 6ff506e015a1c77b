/*
 * Checks the ID token verifier, the console label and the random token helper without any network
 * or real clock. A table of cases drives one parameterised test: it starts from a header and
 * claims that verify, applies one case's edits, signs the result, then compares the verifier's
 * answer with the expected identity or the exact error text. Time, nonce and keys are passed in as
 * arguments, so each outcome depends on the case alone. Malformed tokens, labels and random values
 * have plain tests after the table.
 */
#include "console/identity/oidc_id_token.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/identity/random_url_token.h"
#include "tests/console/oidc_test_support.h"

namespace sorbel {
namespace {

using oidc_testing::Json;
using oidc_testing::oidc_key_a;
using oidc_testing::oidc_key_b;

// A fixed clock handed to the verifier as its idea of now, so offsets such as 30 or 61 seconds
// stay exact however slowly the test runs.
constexpr std::int64_t kOidcNow = 1'800'000'000;

// The issuer ends in a slash here while the base claims leave it out, so the "good" case already
// shows that a trailing slash makes no difference to the issuer check.
OidcConfig oidc_token_test_config() {
  OidcConfig c;
  c.issuer = "https://idp.example/";
  c.client_id = "console-client";
  c.redirect_uri = "https://console.example/auth/oidc/callback";
  c.scopes = default_oidc_scopes();
  // Order matters: the ops mapping precedes the admins one, and the first match in this list
  // decides the role. With groups ["admins", "ops"] the result is Operator, although the token
  // names admins first.
  c.role_mappings = {{"groups", "ops", ConsoleRole::Operator},
                     {"groups", "admins", ConsoleRole::Admin}};
  // Cases without a groups claim, or with one that matches nothing, end as Viewer because of this
  // default. One case resets it to reach the refusal.
  c.default_role = ConsoleRole::Viewer;
  return c;
}

Json oidc_good_header() { return Json{{"alg", "RS256"}, {"kid", "key-a"}, {"typ", "JWT"}}; }

// These claims verify as they stand, and they carry no groups, acr or amr. A fresh object is built
// on each call, so one case's edits cannot leak into the next.
Json oidc_good_claims() {
  return Json{{"iss", "https://idp.example"}, {"aud", "console-client"}, {"sub", "u123"},
              {"nonce", "nonce-1"},         {"iat", kOidcNow - 5},     {"exp", kOidcNow + 300},
              {"name", "Jane Doe"}};
}

// Chosen separately from the header's alg and kid, so a case can claim one key or algorithm and be
// signed with another.
enum class OidcSigner { KeyA, KeyB, Hmac };

// The table fills these fields by position, so reordering them, or adding one in the middle,
// changes what the existing rows mean.
struct OidcTokenCase {
  const char* name;
  // Called without a check, so each row has to supply a callable; an empty std::function would
  // throw when called. The two hooks further down default to doing nothing.
  std::function<void(Json& header, Json& claims)> change;
  // Empty: success with `identity`.
  std::string error;
  // Compared only when error is empty. Refusal rows write {} here just to reach the signer field,
  // while success rows that go that far have to spell the identity out again, since {} replaces
  // this default.
  OidcIdentity identity{"u123", "Jane Doe", ConsoleRole::Viewer};
  OidcSigner signer = OidcSigner::KeyA;
  std::function<void(OidcConfig&)> configure = [](OidcConfig&) {};
  std::function<void(std::vector<Jwk>&)> keys_change = [](std::vector<Jwk>&) {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the object's raw bytes.
void PrintTo(const OidcTokenCase& c, std::ostream* os) { *os << c.name; }

class OidcTokenVerify : public testing::TestWithParam<OidcTokenCase> {};

TEST_P(OidcTokenVerify, Decides) {
  const OidcTokenCase& c = GetParam();
  Json header = oidc_good_header();
  Json claims = oidc_good_claims();
  // Edits come before signing, so the signature covers the changed content. Otherwise a case aimed
  // at a claim would stop at the signature check instead.
  c.change(header, claims);
  std::string token;
  switch (c.signer) {
    case OidcSigner::KeyA: token = oidc_testing::oidc_signed_token(header, claims, oidc_key_a()); break;
    case OidcSigner::KeyB: token = oidc_testing::oidc_signed_token(header, claims, oidc_key_b()); break;
    // The secret an attacker would pick: the key set's public modulus text.
    case OidcSigner::Hmac: token = oidc_testing::oidc_hmac_token(header, claims, oidc_key_a().jwk().n); break;
  }
  OidcConfig config = oidc_token_test_config();
  c.configure(config);
  // Key b first and without "alg": a token without "kid" is checked against it.
  std::vector<Jwk> keys = {oidc_key_a().jwk(), oidc_key_b().jwk(std::nullopt)};
  // Key a leads the list and key b follows without an algorithm. A token without a kid is
  // therefore tried against key a, and one signed by key b fails on its signature instead of
  // moving on to the second key.
  c.keys_change(keys);

  auto result = verify_oidc_id_token_with_keys(config, keys, token, "nonce-1", kOidcNow);
  if (c.error.empty()) {
    // A fatal assertion, because the next line dereferences the result, which is undefined when it
    // holds an error. The error text is streamed only on failure, when it exists.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.identity);
  } else {
    ASSERT_FALSE(result.has_value()) << "accepted as " << result->subject;
    // The whole text is compared, so rewording a message in the verifier means changing the table
    // too.
    EXPECT_EQ(result.error(), c.error);
  }
}

// Shared start of the errors from the signature and standard claim checks. A case without it
// expects the refusal from another step, which is how the two expiry checks are told apart.
const std::string kOidcNotValid = "OIDC id_token is not valid: ";

// Expiry is tested twice. With exp 61 seconds past, the first check refuses with the prefixed
// text; at 30 seconds past its leeway lets the token through and the second check, which has none,
// refuses. That one also refuses exp equal to now, and a fractional exp, which it reads as zero.
// For nbf the leeway stands: 30 seconds ahead passes, 120 does not. The last argument turns case
// names into test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OidcTokenVerify,
    testing::Values(
        OidcTokenCase{"good", [](Json&, Json&) {}},
        OidcTokenCase{"signed_by_another_key_under_this_kid", [](Json&, Json&) {},
                      kOidcNotValid + "the signature does not verify with the provider's key",
                      {}, OidcSigner::KeyB},
        OidcTokenCase{"hs256_refused", [](Json& h, Json&) { h["alg"] = "HS256"; },
                      "OIDC id_token algorithm HS256 is not supported", {}, OidcSigner::Hmac},
        OidcTokenCase{"alg_none_refused", [](Json& h, Json&) { h["alg"] = "none"; },
                      "OIDC id_token algorithm none is not supported"},
        OidcTokenCase{"exp_30s_past_within_leeway_still_expired",
                      [](Json&, Json& c) { c["exp"] = kOidcNow - 30; }, "token has expired"},
        OidcTokenCase{"exp_at_now_expired", [](Json&, Json& c) { c["exp"] = kOidcNow; },
                      "token has expired"},
        OidcTokenCase{"exp_past_leeway", [](Json&, Json& c) { c["exp"] = kOidcNow - 61; },
                      kOidcNotValid + "the token has expired"},
        OidcTokenCase{"exp_missing", [](Json&, Json& c) { c.erase("exp"); },
                      kOidcNotValid + "missing required claim `exp`"},
        OidcTokenCase{"exp_fractional_reads_as_zero",
                      [](Json&, Json& c) { c["exp"] = kOidcNow + 300.5; }, "token has expired"},
        OidcTokenCase{"nbf_in_the_future", [](Json&, Json& c) { c["nbf"] = kOidcNow + 120; },
                      kOidcNotValid + "the token is not valid yet (nbf)"},
        OidcTokenCase{"nbf_within_leeway", [](Json&, Json& c) { c["nbf"] = kOidcNow + 30; }},
        OidcTokenCase{"nbf_not_a_number", [](Json&, Json& c) { c["nbf"] = "soon"; },
                      kOidcNotValid + "the claim `nbf` is not a number"},
        OidcTokenCase{"issuer_with_trailing_slash",
                      [](Json&, Json& c) { c["iss"] = "https://idp.example/"; }},
        OidcTokenCase{"issuer_other", [](Json&, Json& c) { c["iss"] = "https://evil.example"; },
                      kOidcNotValid + "the issuer is not accepted"},
        OidcTokenCase{"issuer_missing", [](Json&, Json& c) { c.erase("iss"); },
                      kOidcNotValid + "missing required claim `iss`"},
        OidcTokenCase{"audience_list_with_client",
                      [](Json&, Json& c) { c["aud"] = Json::array({"other", "console-client"}); }},
        OidcTokenCase{"audience_other", [](Json&, Json& c) { c["aud"] = "other-client"; },
                      kOidcNotValid + "the audience is not accepted"},
        OidcTokenCase{"audience_list_without_client",
                      [](Json&, Json& c) { c["aud"] = Json::array({"other", 5}); },
                      kOidcNotValid + "the audience is not accepted"},
        OidcTokenCase{"nonce_other", [](Json&, Json& c) { c["nonce"] = "nonce-2"; },
                      "token nonce does not match this login"},
        OidcTokenCase{"nonce_missing", [](Json&, Json& c) { c.erase("nonce"); },
                      "token nonce does not match this login"},
        OidcTokenCase{"unknown_kid", [](Json& h, Json&) { h["kid"] = "key-z"; },
                      "OIDC jwks has no usable RSA key for this token"},
        OidcTokenCase{"kid_b_matches_key_without_alg", [](Json& h, Json&) { h["kid"] = "key-b"; },
                      "", {"u123", "Jane Doe", ConsoleRole::Viewer}, OidcSigner::KeyB},
        OidcTokenCase{"no_kid_takes_first_usable_key", [](Json& h, Json&) { h.erase("kid"); },
                      kOidcNotValid + "the signature does not verify with the provider's key",
                      {}, OidcSigner::KeyB},
        OidcTokenCase{"rs512_key_passed_over", [](Json&, Json&) {},
                      "OIDC jwks has no usable RSA key for this token", {}, OidcSigner::KeyA,
                      [](OidcConfig&) {}, [](std::vector<Jwk>& keys) { keys[0].alg = "RS512"; }},
        OidcTokenCase{"non_rsa_key_passed_over", [](Json&, Json&) {},
                      "OIDC jwks has no usable RSA key for this token", {}, OidcSigner::KeyA,
                      [](OidcConfig&) {}, [](std::vector<Jwk>& keys) { keys[0].kty = "EC"; }},
        OidcTokenCase{"key_modulus_not_base64url", [](Json&, Json&) {},
                      "OIDC jwks key: n: invalid symbol at offset 0", {}, OidcSigner::KeyA,
                      [](OidcConfig&) {}, [](std::vector<Jwk>& keys) { keys[0].n = "+AAA"; }},
        OidcTokenCase{"subject_missing", [](Json&, Json& c) { c.erase("sub"); },
                      "token has no subject"},
        OidcTokenCase{"mapping_matches_list", [](Json&, Json& c) { c["groups"] = Json::array({"dev", "ops"}); },
                      "", {"u123", "Jane Doe", ConsoleRole::Operator}},
        OidcTokenCase{"mapping_matches_text", [](Json&, Json& c) { c["groups"] = "ops"; },
                      "", {"u123", "Jane Doe", ConsoleRole::Operator}},
        OidcTokenCase{"mapping_needs_whole_text", [](Json&, Json& c) { c["groups"] = "ops-team"; }},
        OidcTokenCase{"mapping_is_case_sensitive", [](Json&, Json& c) { c["groups"] = Json::array({"Ops"}); }},
        OidcTokenCase{"first_mapping_wins",
                      [](Json&, Json& c) { c["groups"] = Json::array({"admins", "ops"}); },
                      "", {"u123", "Jane Doe", ConsoleRole::Operator}},
        OidcTokenCase{"no_mapping_no_default_role", [](Json&, Json&) {},
                      "signed in, but no role mapping matched and no defaultRole is configured",
                      {}, OidcSigner::KeyA, [](OidcConfig& c) { c.default_role.reset(); }},
        OidcTokenCase{"acr_missing", [](Json&, Json&) {},
                      "the identity provider returned no acr claim, and this console requires one of: gold",
                      {}, OidcSigner::KeyA, [](OidcConfig& c) { c.acr_values = {"gold"}; }},
        OidcTokenCase{"acr_not_accepted", [](Json&, Json& c) { c["acr"] = "bronze\""; },
                      "authentication context \"bronze\\\"\" is not one this console accepts: gold, silver",
                      {}, OidcSigner::KeyA, [](OidcConfig& c) { c.acr_values = {"gold", "silver"}; }},
        OidcTokenCase{"acr_accepted", [](Json&, Json& c) { c["acr"] = "silver"; }, "",
                      {"u123", "Jane Doe", ConsoleRole::Viewer}, OidcSigner::KeyA,
                      [](OidcConfig& c) { c.acr_values = {"gold", "silver"}; }},
        OidcTokenCase{"amr_without_required_method",
                      [](Json&, Json& c) { c["amr"] = Json::array({"pwd", 7}); },
                      "the login used amr [pwd], and this console requires one of: mfa, otp",
                      {}, OidcSigner::KeyA, [](OidcConfig& c) { c.amr_required = {"mfa", "otp"}; }},
        OidcTokenCase{"amr_text_is_no_list", [](Json&, Json& c) { c["amr"] = "mfa"; },
                      "the identity provider returned no amr claim, so it did not report "
                      "multi-factor authentication; this console requires one of: mfa, otp",
                      {}, OidcSigner::KeyA, [](OidcConfig& c) { c.amr_required = {"mfa", "otp"}; }},
        OidcTokenCase{"amr_with_required_method",
                      [](Json&, Json& c) { c["amr"] = Json::array({"pwd", "otp"}); }, "",
                      {"u123", "Jane Doe", ConsoleRole::Viewer}, OidcSigner::KeyA,
                      [](OidcConfig& c) { c.amr_required = {"mfa", "otp"}; }},
        OidcTokenCase{"blank_name_falls_to_username",
                      [](Json&, Json& c) { c["name"] = "  "; c["preferred_username"] = "jane"; },
                      "", {"u123", "jane", ConsoleRole::Viewer}},
        OidcTokenCase{"no_usable_name_is_subject",
                      [](Json&, Json& c) { c.erase("name"); c["email"] = 5; },
                      "", {"u123", "u123", ConsoleRole::Viewer}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each input is broken before any claim matters: two parts, four parts, a header that is not
// base64url, a header that is an array, a header without alg, and a token one byte over the size
// limit.
TEST(OidcTokenShape, MalformedTokensFailAtTheHeader) {
  const OidcConfig config = oidc_token_test_config();
  const std::vector<Jwk> keys = {oidc_key_a().jwk()};
  // Valid on its own, so the variant with ".x" appended is wrong only in having a fourth part.
  std::string good = oidc_testing::oidc_signed_token(oidc_good_header(), oidc_good_claims(), oidc_key_a());
  for (std::string bad : {std::string("abc.def"), good + ".x", std::string("!!!.e30.sig"),
                          oidc_testing::oidc_b64("[1]") + ".e30.sig",
                          oidc_testing::oidc_b64(R"({"kid":"key-a"})") + ".e30.sig",
                          std::string(kOidcMaxTokenBytes + 1, 'a')}) {
    auto result = verify_oidc_id_token_with_keys(config, keys, bad, "nonce-1", kOidcNow);
    ASSERT_FALSE(result.has_value());
    // Only the start is compared, since the rest of the message differs with the kind of damage.
    EXPECT_TRUE(result.error().starts_with("OIDC id_token header: ")) << result.error();
  }
}

// The name is added in parentheses only when it tells more than the subject: a name equal to the
// subject, or made only of whitespace, leaves the subject alone.
TEST(OidcConsoleLabel, SubjectAndName) {
  EXPECT_EQ(oidc_console_label({"u123", "Jane Doe", ConsoleRole::Viewer}), "u123 (Jane Doe)");
  EXPECT_EQ(oidc_console_label({"u123", "u123", ConsoleRole::Viewer}), "u123");
  EXPECT_EQ(oidc_console_label({"u123", " \t", ConsoleRole::Viewer}), "u123");
}

TEST(OidcRandomUrlToken, FreshUrlSafeValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = random_url_token();
    ASSERT_TRUE(token.has_value()) << token.error();
    // 43 characters is the unpadded base64url length of 32 bytes: 42 characters carry 252 of the
    // 256 bits and one more carries the last four.
    ASSERT_EQ(token->size(), 43u);
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    seen.insert(*token);
  }
  // A set drops duplicates, so a size of 64 after 64 rounds means no value came twice.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace sorbel
