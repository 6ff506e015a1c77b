#pragma once
// The forms a secret takes that the secrecy rule must know whatever member holds it: each a
// JSON member (its name says nothing of a secret) and the secret text that must never be
// answered or stored in clear. Shared by the rule's own test and the test of every face.

#include <array>
#include <string_view>

namespace sorbel::testing_support {

struct SecretForm {
  std::string_view name;
  std::string_view member_json;  // one member, "key": value, of a JSON object
  std::string_view secret;       // text that must not be shown
};

inline constexpr std::array<SecretForm, 8> kSecretForms = {{
    {"pem_private_key",
     R"("note": "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAzq9Pq1x7\n-----END RSA PRIVATE KEY-----")",
     "MIIEowIBAAKCAQEAzq9Pq1x7"},
    {"token_scheme", R"("header": "Token 9f8e7d6c5b4a39281706f5e4")", "9f8e7d6c5b4a39281706f5e4"},
    {"digest_scheme",
     R"("header": "Digest username=\"u\", realm=\"r\", response=\"6629fae49393a05397450978507c4ef1\"")",
     "6629fae49393a05397450978507c4ef1"},
    {"name_value_pair", R"("headers": [{"name": "X-Api-Key", "value": "k3yv4lu3abc123"}])", "k3yv4lu3abc123"},
    {"secret_variable", R"("variables": [{"key": "db", "value": "s3cr3tv4lu3xyz", "secret": true}])",
     "s3cr3tv4lu3xyz"},
    {"credential_json_in_text",
     R"("serviceAccount": "{\"type\": \"service_account\", \"private_key_id\": \"abc123def456ghi\"}")",
     "abc123def456ghi"},
    {"github_token", R"("note": "clone with ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789")",
     "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
    {"slack_token", R"("hook": "xoxb-1234567890-abcdefghij")", "1234567890-abcdefghij"},
}};

}  // namespace sorbel::testing_support
