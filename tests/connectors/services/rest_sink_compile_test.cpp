// What the node compiler makes of the sinks that run on the REST sink stage: snk.rest,
// snk.webhook, snk.graphql, the four vector stores and the Elasticsearch / OpenSearch bulk
// sinks. Each case compiles a real node through compile_node_stage and compares the whole
// settings record, or the refusal that names the node.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/plan/compilers/node_compiler.h"
#include "engine/plan/compilers/services/service_connector_compiler.h"
#include "tests/connectors/services/service_node_compile.h"

namespace sorbel {
namespace rest_sink_compile_cases {
namespace {

// The fields are plain pointers, mostly to literals, so a string built at run time must outlive
// the check_cases call. A case sets either record or error and leaves the other null.
struct CompileCase {
  const char* name;
  const char* component;
  const char* props;
  // The record's fields that differ from kRestDefaults, or null when the node is refused.
  const char* record;
  // Holds only the text after the "Out (component / n1): " prefix, which check_cases adds itself.
  const char* error;
};

// The settings of a snk.rest node with no options, apart from its URL. Cases list only their
// differences from this, so a new field in the record needs a default here or every comparison
// fails.
constexpr const char* kRestDefaults = R"({"relation":"up","url":"","method":"POST","headers":[],"body_kind":"batch",
  "extra_fields":[],"body_wrap":null,"bulk_action_line":null,"body_template":null,"send_when_empty":true})";

using services_testing::compile_service_node;
using services_testing::service_node;
using services_testing::upstream_inputs;

// Passing wired as false leaves the node without its main input, which only the last test does.
Result<PlanStage> compile_sink(const std::string& component, const Json& props, bool wired = true) {
  return compile_service_node(service_node(component, props, "Out"), upstream_inputs(wired));
}

// A failed ASSERT returns from this function, so the remaining cases of that call are not run. The
// trace adds the case's name to a failure, since all cases share the same lines.
void check_cases(std::initializer_list<CompileCase> cases) {
  for (const CompileCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stage = compile_sink(c.component, Json::parse(c.props));
    if (c.record == nullptr) {
      ASSERT_FALSE(stage);
      EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
      EXPECT_EQ(stage.error().message(), fmt::format("Out ({} / n1): {}", c.component, c.error));
      continue;
    }
    ASSERT_TRUE(stage) << stage.error().display();
    ASSERT_TRUE(stage->native.has_value());
    EXPECT_EQ(stage->native->kind, kRestSinkKind);
    Json expected = Json::parse(kRestDefaults);
    // Kept in a named variable because items() only refers to its object, and a temporary would be
    // gone before the loop runs.
    const Json fields = Json::parse(c.record);
    // Each listed key replaces the default value as a whole. A case with headers therefore has to
    // list all of them, in the order in which they are sent.
    for (const auto& [key, value] : fields.items()) expected[key] = value;
    // The whole record is compared, so an unexpected extra field fails as surely as a wrong value.
    EXPECT_EQ(stage->native->settings.get(), expected);
    EXPECT_EQ(stage->input_relation, "up");
    EXPECT_EQ(stage->main_input, "up");
    EXPECT_TRUE(stage->is_sink());
    // The stage runs through its native settings, so it carries no SQL.
    EXPECT_EQ(stage->sql, "");
  }
}

// The body kind is settled in a fixed order: bodyType "text" first, then a non-empty bodyShape,
// then batchMode, then the component's default, which is batch for snk.rest and row for
// snk.webhook. So batchMode "row" with bodyShape "ndjson_bulk" gives ndjson_bulk. For batchMode
// only "array" means batch, and another word such as "single" gives row.
TEST(RestSinkCompile, RestAndWebhookBodies) {
  // An empty method, bodyShape or bodyWrap counts as not set, but an empty url is refused. A text
  // body without a template gets an empty string, not null. Of the headers only string values are
  // kept, so X-Num with the number 5 is dropped, and the authentication header comes after the
  // node's own. The method is upper-cased before it is checked, so "patch" passes.
  check_cases({
      {"rest_defaults_to_one_batch", "snk.rest", R"({"url":"https://api.test/in"})", R"({"url":"https://api.test/in"})",
       nullptr},
      {"webhook_defaults_to_one_request_per_row", "snk.webhook", R"({"url":"https://api.test/in"})",
       R"({"url":"https://api.test/in","body_kind":"row"})", nullptr},
      {"batch_mode_array", "snk.webhook", R"({"url":"http://h","batchMode":"array"})",
       R"({"url":"http://h","body_kind":"batch"})", nullptr},
      {"batch_mode_row", "snk.rest", R"({"url":"http://h","batchMode":"row"})", R"({"url":"http://h","body_kind":"row"})",
       nullptr},
      {"other_batch_mode_is_per_row", "snk.rest", R"({"url":"http://h","batchMode":"single"})",
       R"({"url":"http://h","body_kind":"row"})", nullptr},
      {"body_shape_wins_over_batch_mode", "snk.rest", R"({"url":"http://h","batchMode":"row","bodyShape":"ndjson_bulk"})",
       R"({"url":"http://h","body_kind":"ndjson_bulk"})", nullptr},
      {"empty_body_shape_is_absent", "snk.webhook", R"({"url":"http://h","bodyShape":"","batchMode":"array"})",
       R"({"url":"http://h","body_kind":"batch"})", nullptr},
      {"text_body_wins_over_body_shape", "snk.rest",
       R"({"url":"http://h","bodyType":"text","bodyShape":"batch","bodyTemplate":"${a} ${b}"})",
       R"({"url":"http://h","body_kind":"text","body_template":"${a} ${b}"})", nullptr},
      {"text_body_without_template", "snk.rest", R"({"url":"http://h","bodyType":"text"})",
       R"({"url":"http://h","body_kind":"text","body_template":""})", nullptr},
      {"other_body_type_changes_nothing", "snk.rest", R"({"url":"http://h","bodyType":"json","bodyTemplate":"x"})",
       R"({"url":"http://h"})", nullptr},
      {"method_upper_cased", "snk.rest", R"({"url":"http://h","method":"patch"})", R"({"url":"http://h","method":"PATCH"})",
       nullptr},
      {"empty_method_posts", "snk.rest", R"({"url":"http://h","method":""})", R"({"url":"http://h"})", nullptr},
      {"wrap_and_headers_then_auth", "snk.rest",
       R"({"url":"http://h","bodyWrap":"records","headers":{"X-Tenant":"acme","X-Num":5},
           "authType":"bearer","authToken":"tok-1"})",
       R"({"url":"http://h","body_wrap":"records",
           "headers":[["X-Tenant","acme"],["Authorization","Bearer tok-1"]]})",
       nullptr},
      {"empty_wrap_is_absent", "snk.rest", R"({"url":"http://h","bodyWrap":""})", R"({"url":"http://h"})", nullptr},
      {"api_key_header", "snk.webhook",
       R"({"url":"http://h","headers":[{"key":"A","value":"1"}],"authType":"apikey","authToken":"k","authHeader":"X-Key"})",
       R"({"url":"http://h","body_kind":"row","headers":[["A","1"],["X-Key","k"]]})", nullptr},
      {"no_url", "snk.rest", R"({"method":"PUT"})", nullptr, "snk.rest: url required"},
      {"empty_url", "snk.webhook", R"({"url":""})", nullptr, "snk.webhook: url required"},
      {"not_a_web_url", "snk.rest", R"({"url":"file:///etc/passwd","method":"PUT"})", nullptr,
       "snk.rest: the URL must begin with http:// or https://, not \"file:///etc/passwd\""},
      {"unknown_method", "snk.rest", R"({"url":"http://h","method":"GET"})", nullptr,
       "snk.rest: method must be one of POST, PUT, PATCH, DELETE, not \"GET\""},
      {"unknown_body_shape", "snk.rest", R"({"url":"http://h","bodyShape":"ndjson"})", nullptr,
       "snk.rest: bodyShape must be one of batch, row, text, ndjson_bulk, not \"ndjson\""},
  });
}

// The document travels as an extra field named query, next to the rows wrapped under variables. It
// is passed on exactly as written, and the first case keeps its outer spaces to show that.
TEST(RestSinkCompile, GraphqlPostsTheRowsAsVariablesOfItsDocument) {
  // The endpoint and query properties stand in only when url and mutation are absent. A url that
  // is present but empty, or a mutation of blanks, is refused even though the other property has a
  // value.
  check_cases({
      {"mutation", "snk.graphql",
       R"({"url":"https://g.test/graphql","mutation":" mutation ($rows: [In!]!) { add(rows: $rows) } ",
           "headers":{"X-A":"1"},"authType":"bearer","authToken":"t"})",
       R"({"url":"https://g.test/graphql","body_wrap":"variables",
           "extra_fields":[["query"," mutation ($rows: [In!]!) { add(rows: $rows) } "]],
           "headers":[["X-A","1"],["Authorization","Bearer t"]]})",
       nullptr},
      {"endpoint_and_query_stand_in", "snk.graphql", R"({"endpoint":"http://g","query":"mutation { x }"})",
       R"({"url":"http://g","body_wrap":"variables","extra_fields":[["query","mutation { x }"]]})", nullptr},
      {"empty_url_is_not_replaced", "snk.graphql", R"({"url":"","endpoint":"http://g","mutation":"m"})", nullptr,
       "snk.graphql: url required (GraphQL endpoint)"},
      {"blank_mutation", "snk.graphql", R"({"url":"http://g","mutation":"  ","query":"q"})", nullptr,
       "snk.graphql: mutation (GraphQL document) required"},
      {"no_document", "snk.graphql", R"({"url":"http://g"})", nullptr,
       "snk.graphql: mutation (GraphQL document) required"},
  });
}

// All four stores set send_when_empty to false, so an upstream without rows sends no request,
// whereas the plain REST sink would still post its empty batch.
TEST(RestSinkCompile, VectorStoresWriteOneBatchOfTheServicesShape) {
  const std::string pinecone = R"({"url":"https://idx-1.svc.pinecone.io/vectors/upsert","body_wrap":"vectors",
      "send_when_empty":false})";
  // Each store sends its key its own way: Api-Key for Pinecone, api-key for Qdrant, and a Bearer
  // Authorization for Weaviate and Milvus. An empty key adds no header, and the Pinecone case
  // shows authType and authToken being ignored. Trailing slashes of the address are dropped before
  // the path is added. The URL check comes after that, which is why the ftp refusal quotes the
  // full points address.
  check_cases({
      {"pinecone_bare_host", "snk.pinecone", R"({"indexHost":"idx-1.svc.pinecone.io"})", pinecone.c_str(), nullptr},
      {"pinecone_prefixed_host", "snk.pinecone", R"({"indexHost":"https://idx-1.svc.pinecone.io","apiKey":""})",
       pinecone.c_str(), nullptr},
      {"pinecone_twice_prefixed_host", "snk.pinecone", R"({"indexHost":"https://https://idx-1.svc.pinecone.io"})",
       pinecone.c_str(), nullptr},
      {"pinecone_key_after_headers", "snk.pinecone",
       R"({"indexHost":"h","apiKey":"pk","headers":{"X-A":"1"},"authType":"bearer","authToken":"ignored"})",
       R"({"url":"https://h/vectors/upsert","body_wrap":"vectors","send_when_empty":false,
           "headers":[["X-A","1"],["Api-Key","pk"]]})",
       nullptr},
      // The collection is one encoded path segment: it cannot reach another collection.
      {"qdrant", "snk.qdrant", R"({"clusterUrl":"http://q:6333//","collection":"my docs/../admin?x","apiKey":"qk"})",
       R"({"url":"http://q:6333/collections/my%20docs%2F..%2Fadmin%3Fx/points","method":"PUT","body_wrap":"points",
           "send_when_empty":false,"headers":[["api-key","qk"]]})",
       nullptr},
      {"weaviate_without_key", "snk.weaviate", R"({"endpoint":"https://w.test/","apiKey":""})",
       R"({"url":"https://w.test/v1/batch/objects","body_wrap":"objects","send_when_empty":false})", nullptr},
      {"weaviate_key", "snk.weaviate", R"({"endpoint":"https://w.test","apiKey":"wk"})",
       R"({"url":"https://w.test/v1/batch/objects","body_wrap":"objects","send_when_empty":false,
           "headers":[["Authorization","Bearer wk"]]})",
       nullptr},
      {"milvus", "snk.milvus", R"({"endpoint":"http://m:19530/","collection":"docs","apiKey":"mk"})",
       R"({"url":"http://m:19530/v1/vector/insert","body_wrap":"data","send_when_empty":false,
           "extra_fields":[["collectionName","docs"]],"headers":[["Authorization","Bearer mk"]]})",
       nullptr},
      {"pinecone_no_host", "snk.pinecone", R"({"indexHost":""})", nullptr,
       "snk.pinecone: indexHost required (e.g. my-index-abc123.svc.us-east-1.pinecone.io)"},
      {"qdrant_no_cluster", "snk.qdrant", R"({"collection":"c"})", nullptr, "snk.qdrant: clusterUrl required"},
      {"qdrant_no_collection", "snk.qdrant", R"({"clusterUrl":"http://q"})", nullptr, "snk.qdrant: collection required"},
      {"weaviate_no_endpoint", "snk.weaviate", R"({})", nullptr,
       "snk.weaviate: endpoint required (e.g. https://my-cluster.weaviate.network)"},
      {"milvus_no_endpoint", "snk.milvus", R"({"collection":"c"})", nullptr, "snk.milvus: endpoint required"},
      {"milvus_no_collection", "snk.milvus", R"({"endpoint":"http://m"})", nullptr, "snk.milvus: collection required"},
      {"qdrant_not_a_web_url", "snk.qdrant", R"({"clusterUrl":"ftp://q","collection":"c"})", nullptr,
       "snk.qdrant: the URL must begin with http:// or https://, not \"ftp://q/collections/c/points\""},
  });
}

TEST(RestSinkCompile, SearchBulkSinksIndexEveryRowThroughOneBulkRequest) {
  // The index name holds a quote, a backslash and a tab: the action line stays valid JSON.
  const Json elastic_props = {{"endpoint", "http://es:9200//"}, {"index", "a\"b\\c\td"}, {"apiKey", "ek"},
                              {"headers", {{"X-A", "1"}}}};
  // The action line is JSON inside a JSON string, so its escapes are doubled here. Once this
  // record is parsed, the line reads {"index":{"_index":"a\"b\\c\td"}}, and parsing that in turn
  // gives back the index name with its quote, backslash and real tab. The headers come in a fixed
  // order: the node's own, the content type, then the key.
  const Json elastic_record = Json::parse(R"({"url":"http://es:9200/_bulk","body_kind":"ndjson_bulk",
      "send_when_empty":false,
      "headers":[["X-A","1"],["Content-Type","application/x-ndjson"],["Authorization","ApiKey ek"]],
      "bulk_action_line":"{\"index\":{\"_index\":\"a\\\"b\\\\c\\td\"}}"})");
  // Both components must give the same record, down to the ApiKey scheme.
  for (const char* component : {"snk.elastic", "snk.opensearch"}) {
    auto stage = compile_sink(component, elastic_props);
    ASSERT_TRUE(stage) << stage.error().display();
    Json expected = Json::parse(kRestDefaults);
    for (const auto& [key, value] : elastic_record.items()) expected[key] = value;
    EXPECT_EQ(stage->native->settings.get(), expected) << component;
    const std::string action = stage->native->settings.get()["bulk_action_line"].get<std::string>();
    // The comparison above fixes the exact text, and this parse shows that the text still means
    // the original index name.
    EXPECT_EQ(Json::parse(action)["index"]["_index"], "a\"b\\c\td") << action;
  }
  // As with GraphQL, host replaces endpoint only when endpoint is absent, so an empty endpoint is
  // an error. The node's own content type is found whatever its letter case: the lower-case
  // content-type keeps the default application/x-ndjson from being added a second time.
  check_cases({
      {"host_stands_in", "snk.elastic", R"({"host":"https://es.test","index":"i"})",
       R"({"url":"https://es.test/_bulk","body_kind":"ndjson_bulk","send_when_empty":false,
           "headers":[["Content-Type","application/x-ndjson"]],"bulk_action_line":"{\"index\":{\"_index\":\"i\"}}"})",
       nullptr},
      // A content type of the node's own is the only one sent.
      {"own_content_type", "snk.opensearch", R"({"endpoint":"http://os","index":"i","apiKey":"",
           "headers":{"content-type":"application/json"}})",
       R"({"url":"http://os/_bulk","body_kind":"ndjson_bulk","send_when_empty":false,
           "headers":[["content-type","application/json"]],"bulk_action_line":"{\"index\":{\"_index\":\"i\"}}"})",
       nullptr},
      {"empty_endpoint_is_not_replaced", "snk.elastic", R"({"endpoint":"","host":"http://es","index":"i"})", nullptr,
       "snk.elastic: endpoint required"},
      {"no_index", "snk.opensearch", R"({"endpoint":"http://os"})", nullptr, "snk.opensearch: index required"},
  });
}

// The nodes have no properties at all, so each would also fail on a missing URL, host or endpoint.
// Getting the message about the input shows that the wiring is checked first.
TEST(RestSinkCompile, EverySinkNeedsItsMainInputBeforeAnySetting) {
  for (const char* component : {"snk.rest", "snk.webhook", "snk.graphql", "snk.pinecone", "snk.qdrant", "snk.weaviate",
                                "snk.milvus", "snk.elastic", "snk.opensearch"}) {
    auto stage = compile_sink(component, Json::object(), false);
    ASSERT_FALSE(stage) << component;
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
    // This refusal names the node by label and id alone, without the component that the settings
    // errors include.
    EXPECT_EQ(stage.error().message(), "Out (n1) is missing its 'main' input") << component;
    // Ties the list to the service compiler, which must claim each of these components as its own.
    EXPECT_TRUE(service_connector_compiles(component)) << component;
  }
}

}  // namespace
}  // namespace rest_sink_compile_cases
}  // namespace sorbel
