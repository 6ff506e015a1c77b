// Naming a build's secrets and putting placeholders where their values stood.

#include "engine/packaging/build_secrets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/doc/doc_reader.h"

namespace sorbel {
namespace {

PipelineDoc build_secrets_doc(std::string_view nodes) {
  auto doc = parse_pipeline_doc(fmt::format(R"({{"nodes": {}, "edges": []}})", nodes));
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc.value_or(PipelineDoc{});
}

std::string property_text(const PipelineDoc& doc, std::size_t node, const char* key) {
  return doc.nodes.at(node).data.properties->get().at(key).get<std::string>();
}

TEST(BuildSecretNames, RepeatedNamesTakeTheNodeAndThenACounter) {
  PipelineDoc doc = build_secrets_doc(R"([
    {"id": "pg-1", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "src.postgres", "properties": {"password": "one-pass"}}},
    {"id": "pg-2", "position": {"x": 0, "y": 0}, "data": {"label": "b", "componentId": "src.postgres",
                            "properties": {"password": "two-pass", "auth": {"password": "three-pass"}}}},
    {"id": "pg-3", "position": {"x": 0, "y": 0}, "data": {"label": "c", "componentId": "src.postgres", "properties": {"password": "four-pass"}}}
  ])");
  BuildSecrets secrets;
  rewrite_pipeline_secrets(doc, {}, secrets);
  EXPECT_EQ(secrets.pairs, (std::vector<SecretPair>{{"PASSWORD", "one-pass"},
                                                    {"PASSWORD__PG_2", "two-pass"},
                                                    {"PASSWORD__PG_2__2", "three-pass"},
                                                    {"PASSWORD__PG_3", "four-pass"}}));
  EXPECT_EQ(property_text(doc, 1, "password"), "${ENV:PASSWORD__PG_2}");
  EXPECT_EQ(doc.nodes[1].data.properties->get()["auth"]["password"], "${ENV:PASSWORD__PG_2__2}");
}

TEST(BuildSecretNames, ANameEveryProcessHasIsNotGivenToASecret) {
  // Filled from the environment first where the artifact runs, PATH would be the system's.
  PipelineDoc doc = build_secrets_doc(R"([
    {"id": "in", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "src.csv",
                        "properties": {"path": "/secret/drop/orders.csv", "lc_all": "C.UTF-8-x"}}}
  ])");
  BuildSecrets secrets;
  rewrite_pipeline_secrets(doc, {"/secret/drop/orders.csv", "C.UTF-8-x"}, secrets);
  EXPECT_EQ(secrets.pairs, (std::vector<SecretPair>{{"PATH__SECRET", "/secret/drop/orders.csv"},
                                                    {"LC_ALL__SECRET", "C.UTF-8-x"}}));
  EXPECT_EQ(property_text(doc, 0, "path"), "${ENV:PATH__SECRET}");

  Json context = {{"variables", {{{"key", "home"}, {"value", "/srv/x"}, {"secret", true}}}}};
  rewrite_context_secrets(context, secrets);
  EXPECT_EQ(context["variables"][0]["value"], "${ENV:HOME__SECRET}");
}

TEST(BuildSecretNames, OneValueIsNamedOnceAndReplacedEverywhere) {
  PipelineDoc doc = build_secrets_doc(R"([
    {"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "properties": {"token": "tok-value-1"},
                         "sampleRows": [{"x": 1}]}},
    {"id": "b", "position": {"x": 0, "y": 0}, "data": {"label": "b", "properties": {"apiKey": "tok-value-1",
                         "url": "https://h/?k=tok-value-1&x=1"}}}
  ])");
  BuildSecrets secrets;
  rewrite_pipeline_secrets(doc, {}, secrets);
  EXPECT_EQ(secrets.pairs, (std::vector<SecretPair>{{"TOKEN", "tok-value-1"}}));
  EXPECT_EQ(property_text(doc, 1, "apiKey"), "${ENV:TOKEN}");
  // Only the secret part of a longer text is replaced.
  EXPECT_EQ(property_text(doc, 1, "url"), "https://h/?k=${ENV:TOKEN}&x=1");
  EXPECT_FALSE(doc.nodes[0].data.sampleRows.has_value());
}

TEST(BuildSecretNames, APasswordWrittenIntoAnAddressIsSealedAndTheAddressKeepsItsShape) {
  PipelineDoc doc = build_secrets_doc(R"([
    {"id": "q", "position": {"x": 0, "y": 0}, "data": {"label": "q", "componentId": "src.rabbit",
                        "properties": {"url": "amqp://loader:rabbit-pw@mq.internal:5672/%2f", "queue": "orders"}}},
    {"id": "n", "position": {"x": 0, "y": 0}, "data": {"label": "n", "componentId": "snk.nats",
                        "properties": {"urls": "nats://a:first-pw@h1:4222, nats://b@h2:4222,nats://c:@h3"}}}
  ])");
  BuildSecrets secrets;
  rewrite_pipeline_secrets(doc, {}, secrets);
  // A user without a password, or with an empty one, has nothing to seal.
  EXPECT_EQ(secrets.pairs, (std::vector<SecretPair>{{"URL_PASSWORD", "rabbit-pw"}, {"URLS_PASSWORD", "first-pw"}}));
  EXPECT_EQ(property_text(doc, 0, "url"), "amqp://loader:${ENV:URL_PASSWORD}@mq.internal:5672/%2f");
  EXPECT_EQ(property_text(doc, 1, "urls"), "nats://a:${ENV:URLS_PASSWORD}@h1:4222, nats://b@h2:4222,nats://c:@h3");
  EXPECT_EQ(property_text(doc, 0, "queue"), "orders");
}

TEST(BuildSecretNames, LongerValuesAreReplacedFirst) {
  PipelineDoc doc = build_secrets_doc(R"([
    {"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "properties": {"password": "abcd", "secret": "abcdefgh",
                                                      "copy": "abcdefgh"}}}
  ])");
  BuildSecrets secrets;
  rewrite_pipeline_secrets(doc, {}, secrets);
  EXPECT_EQ(property_text(doc, 0, "copy"), "${ENV:SECRET}");
  EXPECT_EQ(property_text(doc, 0, "password"), "${ENV:PASSWORD}");
}

TEST(BuildSecretNames, AKnownValueInsideALongerTextIsLeftForTheLeakGuard) {
  PipelineDoc doc = build_secrets_doc(R"([
    {"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "properties": {"url": "https://h/db?key=ctx-secret"}}}
  ])");
  BuildSecrets secrets;
  rewrite_pipeline_secrets(doc, {"ctx-secret"}, secrets);
  EXPECT_TRUE(secrets.pairs.empty());
  EXPECT_EQ(property_text(doc, 0, "url"), "https://h/db?key=ctx-secret");
  EXPECT_FALSE(leak_guard(property_text(doc, 0, "url"), "pipeline/p.json", secrets.pairs, {"ctx-secret"}).has_value());
}

TEST(ContextSecrets, ReuseNamesAndKeepEmptyValuesOutOfTheLists) {
  PipelineDoc doc = build_secrets_doc(R"([
    {"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "properties": {"password": "pipe-pass"}}}
  ])");
  BuildSecrets secrets;
  rewrite_pipeline_secrets(doc, {}, secrets);
  Json first = Json::parse(R"({"variables": [
      {"key": "dbPass", "value": "pipe-pass", "secret": true},
      {"key": "apiToken", "value": "", "secret": true},
      {"key": "region", "value": "eu", "secret": false},
      {"key": "password", "value": "ctx-one", "secret": true}], "priority": 0})");
  Json second = Json::parse(R"({"variables": [{"key": "password", "value": "ctx-two", "secret": true}]})");
  rewrite_context_secrets(first, secrets);
  rewrite_context_secrets(second, secrets);
  // Equal to a pipeline secret: its name. Empty: a placeholder, no pair. Not secret: untouched.
  EXPECT_EQ(first["variables"][0]["value"], "${ENV:PASSWORD}");
  EXPECT_EQ(first["variables"][1]["value"], "${ENV:API_TOKEN}");
  EXPECT_EQ(first["variables"][2]["value"], "eu");
  // PASSWORD belongs to the pipeline's value, so this context value gets a name of its own,
  // and its placeholder says so; a second context's password shares that first name.
  EXPECT_EQ(first["variables"][3]["value"], "${ENV:PASSWORD__2}");
  EXPECT_EQ(second["variables"][0]["value"], "${ENV:PASSWORD__2}");
  merge_context_secrets(secrets);
  EXPECT_EQ(secrets.pairs, (std::vector<SecretPair>{{"PASSWORD", "pipe-pass"}, {"PASSWORD__2", "ctx-one"}}));
}

TEST(ContextSecrets, MergeRenamesATakenName) {
  BuildSecrets secrets;
  secrets.pairs = {{"TOKEN", "a"}, {"TOKEN__2", "b"}};
  secrets.context_pairs = {{{"TOKEN", "c"}, "TOKEN"}, {{"TOKEN", "a"}, "TOKEN"}};
  merge_context_secrets(secrets);
  EXPECT_EQ(secrets.pairs, (std::vector<SecretPair>{{"TOKEN", "a"}, {"TOKEN__2", "b"}, {"TOKEN__3", "c"}}));
}

TEST(SecretTexts, NamesAreSortedAndDistinctValuesKeepRepeats) {
  const std::vector<SecretPair> pairs = {{"B", "2"}, {"A", "1"}, {"B", "3"}};
  EXPECT_EQ(secret_names_text(pairs), "A=\nB=\n");
  EXPECT_EQ(secret_values_text(pairs), "A=1\nB=2\nB=3\n");
  EXPECT_EQ(secret_names_text({}), "");
}

}  // namespace
}  // namespace sorbel
