// Discovery and key-set fetching against a loopback HTTPS stand-in for the identity provider:
// no real provider can run here.
#include "console/identity/oidc_discovery.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/identity/oidc_id_token.h"
#include "tests/console/oidc_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using oidc_testing::Json;
using oidc_testing::OidcFakeProvider;
using oidc_testing::oidc_key_a;
using oidc_testing::oidc_key_b;

constexpr const char* kOidcDiscoveryPath = "/.well-known/openid-configuration";

// Gives each test its own provider, config and empty cache, since GoogleTest builds a new fixture
// object per test. Request counts and cached endpoints therefore do not carry over.
class OidcProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    // The machine's proxy would take the loopback requests elsewhere.
    for (const char* name : {"SORBEL_HTTPS_PROXY", "SORBEL_PROXY", "HTTPS_PROXY", "https_proxy",
                             "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"})
      no_proxy_.push_back(std::make_unique<testing_util::ScopedEnv>(name, std::nullopt));
    // The slash is added on purpose: the discovery document and the tokens name the issuer without
    // it, and both must still be accepted.
    config_.issuer = provider_.base_url() + "/";
    config_.client_id = "console-client";
    config_.redirect_uri = "https://console.example/auth/oidc/callback";
    // The test tokens carry no claim that could map to a role, so a verified identity gets this
    // one.
    config_.default_role = ConsoleRole::Viewer;
  }

  std::string discovery_url() const { return provider_.base_url() + kOidcDiscoveryPath; }

  // The caller passes the time, so expiry does not depend on the machine's clock: with now at
  // 1800000000 the token ends at 1800000300. The kid in the header names the signing key, by which
  // the provider's set is searched.
  std::string token(const oidc_testing::OidcTestKey& key, std::int64_t now) const {
    Json claims{{"iss", provider_.base_url()}, {"aud", "console-client"}, {"sub", "u9"},
                {"nonce", "n"}, {"exp", now + 300}};
    return oidc_testing::oidc_signed_token(Json{{"alg", "RS256"}, {"kid", key.kid()}}, claims, key);
  }

  // Held as a member so that the variables stay unset for the whole test. It is declared before
  // the provider and is therefore destroyed after it.
  std::vector<std::unique_ptr<testing_util::ScopedEnv>> no_proxy_;
  OidcFakeProvider provider_;
  OidcConfig config_;
  OidcEndpointCache cache_;
};

TEST_F(OidcProviderTest, DiscoversOnceAndKeepsTheDocument) {
  // The configured issuer ends in "/", the document's does not: one "/" before .well-known.
  provider_.set_discovery(provider_.base_url());
  auto first = discover_oidc_endpoints(config_, cache_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->token_endpoint, provider_.base_url() + "/token");
  EXPECT_EQ(first->jwks_uri, provider_.jwks_url());
  EXPECT_EQ(first->authorization_endpoint, provider_.base_url() + "/authorize");

  // The provider now fails, so the second call can succeed only from the cache. The request count
  // of 1 confirms that it did not ask again.
  provider_.set(kOidcDiscoveryPath, 500, "{}");
  auto second = discover_oidc_endpoints(config_, cache_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(provider_.requests(kOidcDiscoveryPath), 1);
}

TEST_F(OidcProviderTest, FailedDiscoveryIsNotCached) {
  provider_.set(kOidcDiscoveryPath, 503, "down");
  auto down = discover_oidc_endpoints(config_, cache_);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), "OIDC discovery " + discovery_url() + ": HTTP status 503");

  // The status is fine but the document is incomplete. Its issuer is wrong too, yet the missing
  // member is what gets reported, so the shape is checked before the issuer.
  provider_.set(kOidcDiscoveryPath, 200, R"({"issuer":"x"})");
  auto partial = discover_oidc_endpoints(config_, cache_);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error(),
            "OIDC discovery " + discovery_url() + ": missing field `authorization_endpoint`");

  provider_.set_discovery(provider_.base_url());
  auto up = discover_oidc_endpoints(config_, cache_);
  ASSERT_TRUE(up.has_value()) << up.error();
  // Each of the three calls reached the provider: a failure is not remembered, and sign-in
  // recovers as soon as the provider does.
  EXPECT_EQ(provider_.requests(kOidcDiscoveryPath), 3);
}

TEST_F(OidcProviderTest, RefusesAnotherIssuerAndPlainHttpEndpoints) {
  // The document is complete and arrives over TLS, so the issuer comparison alone refuses it.
  // Accepting it would let one provider's address speak for another.
  provider_.set_discovery("https://evil.example");
  auto other = discover_oidc_endpoints(config_, cache_);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "OIDC discovery at " + discovery_url() +
                               " claims issuer \"https://evil.example\", which is not \"" +
                               config_.issuer + "\"");

  // The issuer matches this time, which leaves the unencrypted key-set address as the only fault,
  // and the error names the member that holds it.
  provider_.set_discovery(provider_.base_url(), "http://127.0.0.1:1/jwks");
  auto plain = discover_oidc_endpoints(config_, cache_);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "OIDC discovery " + discovery_url() +
                               ": jwks_uri \"http://127.0.0.1:1/jwks\" is not an https URL");
  // Neither refused document may reach the cache, because later sign-ins would then use its
  // endpoints without checking again.
  EXPECT_FALSE(cache_.endpoints.has_value());
}

TEST_F(OidcProviderTest, FetchesTheKeySetForEveryVerification) {
  const std::int64_t now = 1'800'000'000;
  provider_.set("/jwks", 200, oidc_testing::oidc_key_set_json({oidc_key_a().jwk()}).dump());
  auto signed_a = verify_oidc_id_token(config_, provider_.jwks_url(), token(oidc_key_a(), now), "n", now);
  ASSERT_TRUE(signed_a.has_value()) << signed_a.error();
  // The token has a sub and no claim with a name, so "u9" fills both text members.
  EXPECT_EQ(*signed_a, (OidcIdentity{"u9", "u9", ConsoleRole::Viewer}));

  // The provider rotates to key b: the next sign-in sees the new set at once.
  provider_.set("/jwks", 200, oidc_testing::oidc_key_set_json({oidc_key_b().jwk()}).dump());
  auto signed_b = verify_oidc_id_token(config_, provider_.jwks_url(), token(oidc_key_b(), now), "n", now);
  ASSERT_TRUE(signed_b.has_value()) << signed_b.error();
  // Key a was accepted a moment ago and its token has not expired. It fails now only because the
  // fresh set lacks the key, so withdrawing a key takes effect at the next verification.
  auto old_key = verify_oidc_id_token(config_, provider_.jwks_url(), token(oidc_key_a(), now), "n", now);
  ASSERT_FALSE(old_key.has_value());
  EXPECT_EQ(old_key.error(), "OIDC jwks has no usable RSA key for this token");
  EXPECT_EQ(provider_.requests("/jwks"), 3);
}

TEST_F(OidcProviderTest, KeySetFailures) {
  const std::int64_t now = 1'800'000'000;
  // A token that would pass with the right key set, so each failure below comes from fetching or
  // reading that set.
  const std::string good = token(oidc_key_a(), now);
  provider_.set("/jwks", 500, "oops");
  auto status = verify_oidc_id_token(config_, provider_.jwks_url(), good, "n", now);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "OIDC jwks: HTTP status 500");

  provider_.set("/jwks", 200, R"({"key":[]})");
  auto shape = verify_oidc_id_token(config_, provider_.jwks_url(), good, "n", now);
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error(), "OIDC jwks: missing field `keys`");

  // 2 << 20 is 2097152 bytes, twice the limit. Blanks are not valid JSON either, so the size
  // message shows that the limit applies before parsing.
  provider_.set("/jwks", 200, std::string(2 << 20, ' '));
  auto huge = verify_oidc_id_token(config_, provider_.jwks_url(), good, "n", now);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "OIDC jwks: the answer is larger than 1048576 bytes");

  // A redirect could take the key set off TLS: it is not followed.
  provider_.set("/jwks", 302, "", "http://127.0.0.1:1/jwks");
  auto moved = verify_oidc_id_token(config_, provider_.jwks_url(), good, "n", now);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(),
            "OIDC jwks: HTTP status 302 (a redirect to \"http://127.0.0.1:1/jwks\", which is not "
            "followed)");

  // The address is refused for its scheme, whatever the token is. This check is separate from the
  // one made at discovery, since the caller passes the address in.
  auto plain = verify_oidc_id_token(config_, "http://127.0.0.1:1/jwks", good, "n", now);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "OIDC jwks: \"http://127.0.0.1:1/jwks\" is not an https URL");

  // A token refused by its header costs the provider no request.
  const int before = provider_.requests("/jwks");
  // The algorithm is read from the header before the key set is fetched, so the count stays the
  // same. HS256 signs with a shared secret, and a provider's published RSA keys cannot serve as
  // one.
  auto hs = verify_oidc_id_token(
      config_, provider_.jwks_url(),
      oidc_testing::oidc_hmac_token(Json{{"alg", "HS256"}}, Json{{"sub", "u9"}}, "k"), "n", now);
  ASSERT_FALSE(hs.has_value());
  EXPECT_EQ(hs.error(), "OIDC id_token algorithm HS256 is not supported");
  EXPECT_EQ(provider_.requests("/jwks"), before);
}

}  // namespace
}  // namespace sorbel
