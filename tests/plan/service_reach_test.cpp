// What the stages of the service, messaging, FTP, AI, git and changed-files components declare
// they touch (PlanStage::reach), as the node compiler builds them: each host with the property it
// came from and the credentials that go to it, each local file or folder with its access, each
// object of a store. The run's one check judges these; a host left out, a credential not named,
// or a file read or written undeclared is a place no check sees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/support/component_golden.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

struct ReachCase {
  const char* name;
  const char* component;
  const char* props;  // JSON
  std::vector<std::string> reach;  // as plan_stage_reach_json writes it
};

Result<PlanStage> compile_one(const std::string& component, const std::string& props) {
  PipelineNode node;
  node.id = "n1";
  node.data.label = "L";
  node.data.componentId = component;
  node.data.properties = JsonValue(Json::parse(props));
  static const NodeInputs kWired{{"main", {"up"}}};
  return compile_node_stage(node, component, kWired, {{"n1", 1}}, {}, {"a", "b"});
}

class ServiceReach : public testing::TestWithParam<ReachCase> {};

TEST_P(ServiceReach, DeclaresWhatTheStageReaches) {
  // The public endpoints, not a setting of the machine running the test.
  testing_util::ScopedEnv pubsub("SORBEL_PUBSUB_ENDPOINT", std::nullopt);
  testing_util::ScopedEnv kinesis("SORBEL_KINESIS_ENDPOINT", std::nullopt);
  testing_util::ScopedEnv dynamodb("SORBEL_DYNAMODB_ENDPOINT", std::nullopt);
  testing_util::ScopedEnv hub("SORBEL_HF_ENDPOINT", std::nullopt);
  const ReachCase& c = GetParam();
  auto stage = compile_one(c.component, c.props);
  ASSERT_TRUE(stage) << stage.error().message();
  Json expected = Json::array();
  for (const std::string& line : c.reach) expected.push_back(line);
  EXPECT_EQ(testing_util::plan_stage_reach_json(stage->reach).dump(1), expected.dump(1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceReach,
    testing::Values(
        // ---- REST and GraphQL sources ----
        ReachCase{"rest_bearer", "src.rest",
                  R"({"url": "https://api.example.com/v1/items", "authType": "bearer", "authToken": "T"})",
                  {"host https://api.example.com/v1/items (url) with authToken"}},
        ReachCase{"rest_secret_in_url", "src.rest",
                  R"({"url": "https://u:pw@api.example.com/items?api_key=K&page=1", "headers": {"Accept": "a/b"}})",
                  {"host https://api.example.com/items?api_key=***&page=1 (url) with url"}},
        ReachCase{"rest_header_credential", "src.rest",
                  R"({"url": "https://api.example.com/x", "headers": {"X-Api-Key": "K"}})",
                  {"host https://api.example.com/x (url) with headers"}},
        ReachCase{"rest_oauth_token_endpoint", "src.rest",
                  R"({"url": "https://api.example.com/x", "authMode": "clientCredentials", "clientId": "i",
                      "clientSecret": "s", "tokenUrl": "https://auth.example.com/oauth/token"})",
                  {"host https://auth.example.com/oauth/token (tokenUrl) with clientSecret",
                   "host https://api.example.com/x (url) with clientSecret"}},
        ReachCase{"rest_template", "src.rest",
                  R"({"url": "https://api.example.com/all", "urlTemplate": "https://api.example.com/u/{id}"})",
                  {"host https://api.example.com/u/{id} (urlTemplate)"}},
        ReachCase{"rest_proxy_sees_plain_http", "src.rest",
                  R"({"url": "http://api.example.com/x", "authType": "bearer", "authToken": "T",
                      "httpProxy": "http://proxy.example.com:3128"})",
                  {"host http://api.example.com/x (url) with authToken",
                   "host http://proxy.example.com:3128 (httpProxy) with authToken"}},
        ReachCase{"rest_proxy_tunnels_https", "src.rest",
                  R"({"url": "https://api.example.com/x", "authType": "bearer", "authToken": "T",
                      "httpProxy": "http://proxy.example.com:3128"})",
                  {"host https://api.example.com/x (url) with authToken",
                   "host http://proxy.example.com:3128 (httpProxy)"}},
        ReachCase{"rest_raw_folder", "src.rest",
                  R"({"url": "https://api.example.com/x", "rawResponseDestination": "captures/{date}/"})",
                  {"write folder captures/{date}/ (rawResponseDestination)", "host https://api.example.com/x (url)"}},
        ReachCase{"rest_raw_file", "src.rest",
                  R"({"url": "https://api.example.com/x", "rawResponseDestination": " raw/{sha256}.json "})",
                  {"write file raw/{sha256}.json (rawResponseDestination)", "host https://api.example.com/x (url)"}},
        ReachCase{"rest_raw_s3", "src.rest",
                  R"({"url": "https://api.example.com/x", "rawResponseDestination": "s3://caps/raw/",
                      "accessKey": "AK", "secretKey": "SK", "region": "eu-west-1"})",
                  {"write object s3://caps/raw/ (rawResponseDestination)", "host https://api.example.com/x (url)",
                   "host https://caps.s3.eu-west-1.amazonaws.com/ (region) with accessKey, secretKey"}},
        ReachCase{"rest_raw_s3_endpoint", "src.rest",
                  R"({"url": "https://api.example.com/x", "rawResponseDestination": "s3://caps/r.json",
                      "accessKey": "AK", "secretKey": "SK", "sessionToken": "ST",
                      "endpoint": "http://127.0.0.1:9000"})",
                  {"write object s3://caps/r.json (rawResponseDestination)", "host https://api.example.com/x (url)",
                   "host http://127.0.0.1:9000/ (endpoint) with accessKey, secretKey, sessionToken"}},
        ReachCase{"sap_adds_its_format", "src.sap", R"({"url": "https://sap.example.com/odata/Orders"})",
                  {"host https://sap.example.com/odata/Orders?$format=json (url)"}},
        ReachCase{"salesforce_preset_login", "src.salesforce",
                  R"({"url": "https://org.my.salesforce.com/services/data", "authMode": "clientCredentials",
                      "clientId": "i", "clientSecret": "s", "loginUrl": "https://login.salesforce.com/"})",
                  {"host https://login.salesforce.com/services/oauth2/token (loginUrl) with clientSecret",
                   "host https://org.my.salesforce.com/services/data (url) with clientSecret"}},
        ReachCase{"graphql_endpoint", "src.graphql",
                  R"({"endpoint": "https://gql.example.com/graphql", "query": "{ a }", "authType": "bearer",
                      "authToken": "T"})",
                  {"host https://gql.example.com/graphql (endpoint) with authToken"}},

        // ---- REST sink and the sinks on it ----
        ReachCase{"rest_sink", "snk.rest",
                  R"({"url": "https://hooks.example.com/in", "authType": "apikey", "authToken": "K",
                      "authHeader": "X-Hook"})",
                  {"host https://hooks.example.com/in (url) with authToken"}},
        ReachCase{"graphql_sink", "snk.graphql",
                  R"({"endpoint": "https://gql.example.com/", "mutation": "mutation { a }"})",
                  {"host https://gql.example.com/ (endpoint)"}},
        ReachCase{"pinecone", "snk.pinecone", R"({"indexHost": "idx-1.svc.pinecone.io", "apiKey": "K"})",
                  {"host https://idx-1.svc.pinecone.io/vectors/upsert (indexHost) with apiKey"}},
        ReachCase{"qdrant_sink", "snk.qdrant",
                  R"({"clusterUrl": "http://127.0.0.1:6333/", "collection": "c", "headers": {"Authorization": "x"}})",
                  {"host http://127.0.0.1:6333/collections/c/points (clusterUrl) with headers"}},
        ReachCase{"elastic_sink_host", "snk.elastic", R"({"host": "https://es.example.com", "index": "i",
                                                          "apiKey": "K"})",
                  {"host https://es.example.com/_bulk (host) with apiKey"}},

        // ---- Search engines and vector stores ----
        ReachCase{"elastic_source", "src.elastic", R"({"endpoint": "https://es.example.com", "index": "i"})",
                  {"host https://es.example.com (endpoint)"}},
        ReachCase{"manticore", "src.manticore",
                  R"({"endpoint": "http://127.0.0.1:9308", "table": "t", "username": "u", "password": "p"})",
                  {"host http://127.0.0.1:9308 (endpoint) with password"}},
        ReachCase{"qdrant_source", "src.qdrant",
                  R"({"clusterUrl": "http://127.0.0.1:6333", "collection": "c", "apiKey": "K"})",
                  {"host http://127.0.0.1:6333 (clusterUrl) with apiKey"}},

        // ---- Salesforce, DHIS2, Hugging Face, SharePoint ----
        ReachCase{"salesforce_bearer_results", "snk.salesforce",
                  R"({"instanceUrl": "https://org.my.salesforce.com/", "accessToken": "T", "object": "Account",
                      "resultsPath": "out/sf"})",
                  {"write folder out/sf (resultsPath)", "host https://org.my.salesforce.com (instanceUrl) with accessToken"}},
        ReachCase{"salesforce_bulk_query_oauth", "src.salesforce.bulk",
                  R"({"authMode": "clientCredentials", "clientId": "i", "clientSecret": "s",
                      "loginUrl": "https://login.salesforce.com", "query": "SELECT Id FROM Account"})",
                  {"host https://login.salesforce.com/services/oauth2/token (loginUrl) with clientSecret"}},
        ReachCase{"dhis2", "snk.dhis2",
                  R"({"url": "https://dhis.example.org/api/dataValueSets", "authType": "basic", "authToken": "u:p"})",
                  {"host https://dhis.example.org/api/dataValueSets (url) with authToken"}},
        ReachCase{"huggingface", "snk.huggingface", R"({"repo": "hf://datasets/acme/sales/", "token": "T"})",
                  {"write object hf://datasets/acme/sales/data/train.parquet (repo)",
                   "host https://huggingface.co (repo) with token"}},
        ReachCase{"sharepoint", "src.sharepoint",
                  R"({"siteUrl": " https://sp.example.com/sites/team ", "username": "u", "password": "p",
                      "listName": "Tasks"})",
                  {"host https://sp.example.com/sites/team (siteUrl) with password"}},

        // ---- Redis, DynamoDB, MongoDB ----
        ReachCase{"redis_password_in_url", "src.redis", R"({"url": "redis://default:pw@cache.example.com:6379/0"})",
                  {"host redis://cache.example.com:6379/0 (url) with url"}},
        ReachCase{"redis_connection_string", "snk.redis",
                  R"({"connectionString": "redis://127.0.0.1:6379", "keyColumn": "k"})",
                  {"host redis://127.0.0.1:6379 (connectionString)"}},
        ReachCase{"dynamodb", "src.dynamodb",
                  R"({"region": "eu-west-1", "accessKeyId": "AK", "secretAccessKey": "SK", "tableName": "t"})",
                  {"host https://dynamodb.eu-west-1.amazonaws.com (region) with accessKeyId, secretAccessKey"}},
        ReachCase{"mongo_host_list", "src.mongodb",
                  R"({"uri": "mongodb://u:p%40ss@m1.example.com,m2.example.com:27018/?replicaSet=rs&tlsCAFile=certs%2Fca.pem",
                      "database": "d", "collection": "c"})",
                  {"read file certs/ca.pem (uri)", "host m1.example.com:27017 (uri) with uri",
                   "host m2.example.com:27018 (uri) with uri"}},
        ReachCase{"mongo_srv_aws", "snk.mongodb",
                  R"({"connectionString": "mongodb+srv://cluster0.example.net/?authMechanism=MONGODB-AWS",
                      "database": "d", "collection": "c"})",
                  {"host mongodb+srv://cluster0.example.net (connectionString) with environment"}},

        // ---- Messaging ----
        ReachCase{"kafka_brokers_and_registry", "src.kafka",
                  R"({"brokers": "b1.example.com:9092, b2.example.com:9093,", "topic": "t",
                      "saslUsername": "u", "saslPassword": "p",
                      "schemaRegistryUrl": "https://reg:secret@registry.example.com"})",
                  {"host b1.example.com:9092 (brokers) with saslPassword",
                   "host b2.example.com:9093 (brokers) with saslPassword",
                   "host https://registry.example.com (schemaRegistryUrl) with schemaRegistryUrl"}},
        ReachCase{"redpanda_sink_bootstrap", "snk.redpanda",
                  R"({"bootstrapServers": "127.0.0.1:19092", "topic": "t"})", {"host 127.0.0.1:19092 (bootstrapServers)"}},
        ReachCase{"nats_servers", "src.nats",
                  R"({"servers": "nats://u:p@n1.example.com:4222, nats://n2.example.com:4222", "subject": "s"})",
                  {"host nats://n1.example.com:4222 (servers) with servers", "host nats://n2.example.com:4222 (servers)"}},
        ReachCase{"rabbit_sink", "snk.rabbit",
                  R"({"url": "amqps://app:pw@mq.example.com/vhost", "routingKey": "r"})",
                  {"host amqps://mq.example.com/vhost (url) with url"}},
        ReachCase{"pubsub", "src.pubsub", R"({"project": "p", "subscription": "s", "accessToken": "T"})",
                  {"host https://pubsub.googleapis.com (project) with accessToken"}},
        ReachCase{"kinesis", "src.kinesis",
                  R"({"region": "us-east-2", "accessKeyId": "AK", "secretAccessKey": "SK", "sessionToken": "ST",
                      "streamName": "s"})",
                  {"host https://kinesis.us-east-2.amazonaws.com (region) with accessKeyId, secretAccessKey, sessionToken"}},
        ReachCase{"websocket", "src.websocket",
                  R"({"url": "wss://feed.example.com/ws", "headers": {"Authorization": "Bearer T"}})",
                  {"host wss://feed.example.com/ws (url) with headers"}},
        ReachCase{"imap", "src.email", R"({"host": "imap.example.com", "user": "u", "password": "p"})",
                  {"host imap.example.com:993 (host) with password"}},
        ReachCase{"smtp_without_login", "snk.email",
                  R"({"host": "127.0.0.1", "port": 2525, "fromAddress": "a@example.com"})", {"host 127.0.0.1:2525 (host)"}},

        // ---- FTP and SFTP ----
        ReachCase{"ftp_anonymous", "src.ftp", R"({"host": "ftp.example.com", "directory": "/pub"})",
                  {"host ftp.example.com:21 (host)"}},
        ReachCase{"ftp_key_path_named", "snk.ftp",
                  R"({"host": "ftp.example.com:2121", "remotePath": "/in/x.csv", "password": "p",
                      "privateKeyPath": "keys/unused"})",
                  {"read file keys/unused (privateKeyPath)", "host ftp.example.com:2121 (host) with password"}},
        ReachCase{"sftp_inline_key", "src.ftp",
                  R"({"protocol": "sftp", "host": "sftp.example.com", "port": 2222, "user": "u",
                      "privateKey": "-----BEGIN OPENSSH PRIVATE KEY-----"})",
                  {"host sftp.example.com:2222 (host) with privateKey"}},
        ReachCase{"sftp_key_file_missing", "snk.ftp",
                  R"({"protocol": "sftp", "host": "::1", "user": "u", "remotePath": "/in/x.csv",
                      "privateKeyPath": "/nonexistent/id_ed25519"})",
                  {"read file /nonexistent/id_ed25519 (privateKeyPath)", "host [::1]:22 (host)"}},

        // ---- AI requests ----
        ReachCase{"llm_default_endpoint", "xf.ai.llm", R"({"apiKey": "K", "prompt": "p"})",
                  {"host https://api.openai.com/v1/chat/completions (baseUrl) with apiKey"}},
        ReachCase{"embed_own_path", "xf.ai.embed",
                  R"({"apiKey": "K", "baseUrl": "http://127.0.0.1:8080/", "endpointPath": " /api/embed"})",
                  {"host http://127.0.0.1:8080/api/embed (baseUrl) with apiKey"}},
        ReachCase{"classify_gateway", "xf.ai.classify",
                  R"({"apiKey": "K", "categories": "a,b", "provider": "zod", "headers": {"X-Org-Token": "o"}})",
                  {"host https://ai-gateway.vercel.sh/v1/evaluate (baseUrl) with apiKey, headers"}},

        // ---- git and changed files ----
        ReachCase{"git", "src.git", R"({"repo": "repos/app"})", {"read folder repos/app (repo)"}},
        ReachCase{"changed_https", "src.changed",
                  R"({"uri": "https://files.example.com/a.csv", "headers": {"Authorization": "Bearer T"}})",
                  {"host https://files.example.com/a.csv (uri) with headers"}},
        ReachCase{"changed_s3_listing", "src.changed",
                  R"({"url": "s3://drop/in/", "listing": true, "accessKey": "AK", "secretKey": "SK",
                      "endpoint": "http://127.0.0.1:9000", "urlStyle": "path"})",
                  {"read object s3://drop/in/ (url)",
                   "host http://127.0.0.1:9000/ (endpoint) with accessKey, secretKey"}},
        ReachCase{"changed_sftp", "src.changed",
                  R"({"uri": "sftp://files.example.com:2222/drop/a.csv", "password": "p"})",
                  {"host files.example.com:2222 (uri) with password"}},
        ReachCase{"changed_local_named", "src.changed", R"({"uri": "state/", "listing": true})",
                  {"read folder state/ (uri)"}}),
    [](const testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

// A row's values (a URL template's "{column}") and a saved mark ("{incremental}") are filled in
// when the source runs; standing in a request's scheme or host they would choose where the
// node's credentials go, which no declaration can name. They may stand in the path and query.
TEST(ServiceReach, APlaceholderMayNotChooseARequestsHost) {
  struct Case {
    const char* name;
    const char* component;
    const char* props;
    const char* refusal;  // empty: compiles
  };
  const Case cases[] = {
      {"template_host", "src.rest", R"({"urlTemplate": "https://{tenant}.example.com/items"})",
       "L (src.rest / n1): src.rest: urlTemplate puts a {column} placeholder into the host of its requests; a row's "
       "values may go into their path or query only"},
      {"template_whole_url", "src.github", R"({"urlTemplate": "{next}", "authType": "bearer", "authToken": "T"})",
       "urlTemplate puts a {column} placeholder into the host"},
      {"template_userinfo", "src.rest", R"({"urlTemplate": "https://{u}@api.example.com/x"})", "into the host"},
      {"template_path", "src.rest", R"({"urlTemplate": "https://api.example.com/u/{id}?since={incremental}"})", ""},
      {"template_after_query", "src.rest", R"({"urlTemplate": "https://api.example.com?u={id}"})", ""},
      {"mark_host", "src.rest", R"({"url": "https://{incremental}/x", "incrementalField": "id"})",
       "L (src.rest / n1): src.rest: url puts {incremental} into the host of its requests; the mark may go into "
       "their path or query only"},
      {"mark_without_field", "src.rest", R"({"url": "https://{incremental}/x"})", ""},
      {"mark_query", "src.rest", R"({"url": "https://api.example.com/x?since={incremental}", "incrementalField": "id"})",
       ""},
      {"graphql_mark_host", "src.linear",
       R"({"url": "https://{incremental}.example.com/graphql", "query": "{ a }", "incrementalField": "id"})",
       "src.linear: url puts {incremental} into the host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stage = compile_one(c.component, c.props);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(stage) << stage.error().message();
      continue;
    }
    ASSERT_FALSE(stage);
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
    EXPECT_NE(stage.error().message().find(c.refusal), std::string::npos) << stage.error().message();
  }
}

}  // namespace
}  // namespace sorbel
