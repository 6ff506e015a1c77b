/*
 * Checks how secrets from node properties and a workspace's context files become an ordered list
 * of values with the masks that replace them. Apart from the naming test, each test calls
 * load_repository_contexts, with or without a scratch workspace. Results are compared by position,
 * because order is part of what is promised.
 */
#include "engine/exec/masking/secret_masks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

PipelineNode postgres_node(std::string id, Json props) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.componentId = "src.postgres";
  n.data.properties = JsonValue(std::move(props));
  return n;
}

TEST(SecretMasks, MaskNamesFollowTheKey) {
  // Words split where the case changes and at runs of punctuation, which become one underscore and
  // are dropped at the end. A run of capitals stays one word, so accessKeyID gives ACCESS_KEY_ID.
  struct C { const char* key; const char* name; };
  for (const C& c : {C{"password", "SORBEL_PASSWORD"}, C{"apiKey", "SORBEL_API_KEY"},
                     C{"client_secret", "SORBEL_CLIENT_SECRET"},
                     C{"accessKeyID", "SORBEL_ACCESS_KEY_ID"}, C{"x--token__", "SORBEL_X_TOKEN"}})
    EXPECT_EQ(secret_mask_name(c.key), c.name) << c.key;
}

TEST(SecretMasks, PropertySecretsOnlyWithoutWorkspace) {
  // Only the password qualifies: user is no secret key, 12 is not a string, the token is a
  // placeholder and the last value is blank.
  auto masks = load_repository_contexts(
      std::nullopt, {postgres_node("a", Json{{"password", "hunter2"}, {"user", "bob"}, {"apiKey", 12},
                                             {"token", "${ENV:TOKEN}"}, {"secret", "  "}})});
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0], (SecretMask{"hunter2", "${SORBEL_PASSWORD}"}));
}

TEST(SecretMasks, ContextSecretsLongestFirstAndEqualNeighboursOnce) {
  ScratchDir ws;
  std::filesystem::create_directories(ws / "contexts");
  write_file(ws / "repository.json",
             R"([{"type":"context","id":"prod"},{"type":"context","id":"missing"},
                 {"type":"pipeline","id":"p"}])");
  write_file(ws / "contexts" / "prod.json", R"({"variables":[
      {"name":"a","secret":true,"value":"s3cr3t"},
      {"name":"b","secret":"true","value":"not-a-secret-flag"},
      {"name":"c","secret":true,"value":"${OTHER}"},
      {"name":"d","secret":true,"value":"a-much-longer-secret"}]})");
  // Lengths 20, 6 and 3 set the order. Longest first keeps a short secret from being replaced
  // inside a longer one that contains it. Entry b is left out because its flag is a string, c
  // because its value is a placeholder, and the context without a file adds nothing.
  auto masks = load_repository_contexts(
      ws.path(), {postgres_node("n", Json{{"password", "s3cr3t"}, {"token", "tok"}})});
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks[0], (SecretMask{"a-much-longer-secret", "SORBEL_CONTEXT_SECRET"}));
  // The same value as a context and a property secret is listed once, with the context mask.
  EXPECT_EQ(masks[1], (SecretMask{"s3cr3t", "SORBEL_CONTEXT_SECRET"}));
  EXPECT_EQ(masks[2], (SecretMask{"tok", "${SORBEL_TOKEN}"}));
}

TEST(SecretMasks, EqualSecretsSeparatedByAnotherAreBothKept) {
  // All three values have length 3, so they keep their node order and the two equal ones are not
  // neighbours.
  auto masks = load_repository_contexts(
      std::nullopt, {postgres_node("a", Json{{"password", "aaa"}, {"token", "bbb"}}),
                     postgres_node("b", Json{{"password", "aaa"}})});
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks[0].secret_value, "aaa");
  EXPECT_EQ(masks[1].secret_value, "bbb");
  EXPECT_EQ(masks[2].secret_value, "aaa");
}

// A broker or mail address may carry its password; only the password is hidden, so the
// address still shows which server a message is about.
TEST(SecretMasks, PasswordsInsideAddressesAreMasked) {
  // Comma-separated addresses are taken one by one. No mask comes from an address without a
  // password, from a placeholder, or from an @ that stands in the path.
  auto masks = load_repository_contexts(
      std::nullopt,
      {postgres_node("a", Json{{"url", "amqp://scott:tiger-1@mq:5672/vhost"},
                               {"urls", "nats://a:pw-2@h1:4222, nats://h2:4222,nats://b:pw-3@h3"},
                               {"brokers", "user@h:9092"},
                               {"endpoint", "https://u:${ENV:PW}@api/x?y=1"},
                               {"note", "see https://example.com/a:b@c"}})});
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks[0], (SecretMask{"tiger-1", "${SORBEL_URL_PASSWORD}"}));
  EXPECT_EQ(masks[1], (SecretMask{"pw-2", "${SORBEL_URLS_PASSWORD}"}));
  EXPECT_EQ(masks[2], (SecretMask{"pw-3", "${SORBEL_URLS_PASSWORD}"}));
}

TEST(SecretMasks, UnreadableFilesContributeNothing) {
  ScratchDir ws;
  write_file(ws / "repository.json", "{not json");
  // Broken JSON gives an empty list, not an error.
  EXPECT_TRUE(load_repository_contexts(ws.path(), {}).empty());
}

}  // namespace
}  // namespace sorbel
