// The saved-connection tools: secrets masked when listed, literal secrets refused before
// anything is written, and a created connection resolved by a pipeline's connectionRef.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/base/secrecy.h"
#include "engine/doc/doc_reader.h"
#include "engine/doc/secret_fields.h"
#include "mcp/tools/workspace/connection_tools.h"
#include "mcp/tools/args.h"
#include "secrets/connection_refs.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

Json connections_json(std::string_view text) { return *parse_json_text(text); }

// A private workspace folder (mkdtemp, 0700), removed at the end of the test.
class ConnectionsWs {
 public:
  ConnectionsWs() {
    std::string pattern = (fs::temp_directory_path() / "sorbel-conn-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ConnectionsWs() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  Json args(std::string_view extra = "{}") const {
    Json a = connections_json(extra);
    a["workspace"] = path_.string();
    return a;
  }
  // Every path under the folder with its content ("<dir>" for folders), to show a call left
  // the folder as it was.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path_))
      out[fs::relative(e.path(), path_).string()] = e.is_directory() ? "<dir>" : e2e::read_text(e.path());
    return out;
  }

 private:
  fs::path path_;
};

Json connections_ok(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

std::string connections_err(const ToolOutcome& outcome) {
  EXPECT_FALSE(outcome.has_value());
  return outcome ? std::string() : outcome.error();
}

std::string connections_literal_message(std::string_view field) {
  return "connection field '" + std::string(field) +
         "' contains a literal secret; MCP-created connections must use a ${ENV:KEY} placeholder "
         "for secret fields (the value is supplied from the environment at run time)";
}

// ---- The refusal rule ----

struct ConnectionsLiteralCase {
  std::string_view name, connection;
  std::string_view field;  // "" when the connection is accepted
};

class LiteralSecretField : public testing::TestWithParam<ConnectionsLiteralCase> {};

TEST_P(LiteralSecretField, FindsTheFirstLiteral) {
  auto hit = literal_secret_member(connections_json(GetParam().connection));
  EXPECT_EQ(hit.value_or(""), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiteralSecretField,
    testing::Values(
        ConnectionsLiteralCase{"env_placeholder", R"({"password":"${ENV:PGPASS}"})", ""},
        ConnectionsLiteralCase{"placeholder_after_blanks", R"({"password":"  ${VAULT:pg}"})", ""},
        ConnectionsLiteralCase{"empty_and_blank", R"({"password":"","token":"   "})", ""},
        ConnectionsLiteralCase{"literal_text", R"({"host":"h","password":"hunter2"})", "password"},
        ConnectionsLiteralCase{"number", R"({"password":1234})", "password"},
        ConnectionsLiteralCase{"sealed_value", R"({"secret":"enc:v2:AAAA"})", "secret"},
        ConnectionsLiteralCase{"boolean_and_null_are_not_secrets", R"({"token":true,"apiKey":null})", ""},
        ConnectionsLiteralCase{"nested_key_as_written", R"({"auth":{"oauth":[{"clientSecret":"abc"}]}})", "clientSecret"},
        ConnectionsLiteralCase{"first_in_document_order", R"({"a":{"apiKey":"x"},"password":"y"})", "apiKey"},
        // The engine's broad rule, not only thirteen exact names.
        ConnectionsLiteralCase{"snake_case_key", R"({"api_key":"k"})", "api_key"},
        ConnectionsLiteralCase{"word_inside_a_name", R"({"dbPassword":"p"})", "dbPassword"},
        ConnectionsLiteralCase{"connection_string", R"({"connectionString":"Server=x;User=y"})", "connectionString"},
        ConnectionsLiteralCase{"lookalike_is_not_secret", R"({"tokenUrl":"https://idp/token","maxTokens":5})", ""},
        ConnectionsLiteralCase{"other_fields_never_examined", R"({"host":"${x","user":"admin","port":5432})", ""},
        // Credentials written into a URL are refused like a literal password field.
        ConnectionsLiteralCase{"url_password", R"({"url":"postgres://etl:pw@db:5432/app"})", "url"},
        ConnectionsLiteralCase{"url_password_placeholder", R"({"url":"postgres://${ENV:U}:${ENV:P}@db/app"})", ""},
        ConnectionsLiteralCase{"url_user_only", R"({"url":"postgres://etl@db/app"})", ""},
        ConnectionsLiteralCase{"url_token_parameter", R"({"endpoint":"https://api/x?a=1&access_token=abc"})", "endpoint"},
        ConnectionsLiteralCase{"url_token_placeholder", R"({"uri":"https://api/x?token=${ENV:T}"})", ""},
        ConnectionsLiteralCase{"odbc_pwd", R"({"dsn":"Driver={ODBC 18};Server=s;UID=u;PWD={p;w}"})", "dsn"},
        ConnectionsLiteralCase{"odbc_without_password", R"({"DSN":"Driver={ODBC 18};Server=s;Trusted_Connection=yes"})", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- The masking rule ----

struct ConnectionsUrlMaskCase {
  std::string_view name, url, masked;
};

class UrlCredentialMask : public testing::TestWithParam<ConnectionsUrlMaskCase> {};

TEST_P(UrlCredentialMask, HidesOnlyTheCredentials) {
  EXPECT_EQ(mask_credentials(GetParam().url), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlCredentialMask,
    testing::Values(
        ConnectionsUrlMaskCase{"user_and_password", "postgresql://etl:s3cret@db.internal:5432/sales?sslmode=require",
                    "postgresql://***@db.internal:5432/sales?sslmode=require"},
        ConnectionsUrlMaskCase{"slash_before_at", "mysql://db/x@y", "mysql://db/x@y"},
        ConnectionsUrlMaskCase{"no_scheme_separator", "user:pw@host", "user:pw@host"},
        ConnectionsUrlMaskCase{"no_user_part", "https://api.example.com/v1", "https://api.example.com/v1"},
        ConnectionsUrlMaskCase{"at_inside_the_password", "redis://u:p@ss@cache:6379", "redis://***@cache:6379"},
        ConnectionsUrlMaskCase{"secret_parameters", "https://h/x?user=a&password=b&region=c;token=d",
                    "https://h/x?user=a&password=***&region=c;token=***"},
        ConnectionsUrlMaskCase{"signed_urls", "https://acct.blob/c/f?sv=2022&sig=AbC%3D&se=x",
                    "https://acct.blob/c/f?sv=2022&sig=***&se=x"},
        ConnectionsUrlMaskCase{"odbc_braced_password", "Driver={ODBC 18};Server=s;PWD={p;w};Encrypt=yes",
                    "Driver={ODBC 18};Server=s;PWD=***;Encrypt=yes"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ConnectionMasking, SecretNamedMembersAtAnyDepth) {
  Json c = connections_json(R"({
    "type": "postgres",
    "Password": "hunter2",
    "url": "postgresql://etl:pw@db:5432/app",
    "apiKey": "k1", "APIKEY": "k2", "api_key": "k3", "accessKeyId": "AKIA",
    "port": 5432, "pin": 1234, "token": {"secret": "inner", "kind": "bearer", "pat": 77},
    "list": [{"passphrase": ""}, "password"],
    "secret": true, "clientSecret": null
  })");
  mask_secret_members(c);
  EXPECT_EQ(c, connections_json(R"({
    "type": "postgres",
    "Password": "***",
    "url": "postgresql://***@db:5432/app",
    "apiKey": "***", "APIKEY": "***", "api_key": "***", "accessKeyId": "***",
    "port": 5432, "pin": 1234, "token": {"secret": "***", "kind": "bearer", "pat": "***"},
    "list": [{"passphrase": "***"}, "password"],
    "secret": true, "clientSecret": null
  })"));
}

// ---- list_connections ----

TEST(ListConnections, MissingWorkspace) {
  for (const Json& args : {Json::object(), connections_json(R"({"workspace":""})"), Json::array()})
    EXPECT_EQ(connections_err(list_connections_tool(args)), "missing 'workspace'");
}

TEST(ListConnections, NoConnectionsFolderListsNothing) {
  ConnectionsWs ws;
  EXPECT_EQ(json_to_compact(connections_ok(list_connections_tool(ws.args()))), R"({"count":0,"connections":[]})");
}

TEST(ListConnections, ListsReadableJsonFilesByNameMasked) {
  ConnectionsWs ws;
  const fs::path dir = ws.path() / "connections";
  e2e::write_text(dir / "warehouse.json", R"({"type":"postgres","host":"db","password":"enc:v2:abc"})");
  e2e::write_text(dir / "api.json", R"({"type":"http","headers":{"Authorization":"Bearer x"},"authToken":"t"})");
  e2e::write_text(dir / "notes.txt", R"({"password":"p"})");
  e2e::write_text(dir / "upper.JSON", R"({"password":"p"})");
  e2e::write_text(dir / "broken.json", R"({"password":)");
  e2e::write_text(dir / "bom.json", "\xEF\xBB\xBF{\"host\":\"h\"}");
  e2e::write_text(dir / "latin1.json", "{\"host\":\"\xE9\"}");
  e2e::write_text(dir / ".json", R"({"host":"h"})");
  fs::create_directories(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);  // must not block the listing
  Json listed = connections_ok(list_connections_tool(ws.args()));
  EXPECT_EQ(listed, connections_json(R"({"count":2,"connections":[
    {"file":"api.json","connection":{"type":"http","headers":{"Authorization":"***"},"authToken":"***"}},
    {"file":"warehouse.json","connection":{"type":"postgres","host":"db","password":"***"}}]})"));
}

// ---- create_connection ----

struct ConnectionsRefusalCase {
  std::string_view name, args, error;
};

class CreateConnectionRefusal : public testing::TestWithParam<ConnectionsRefusalCase> {};

TEST_P(CreateConnectionRefusal, WritesNothing) {
  ConnectionsWs ws;
  e2e::write_text(ws.path() / "repository.json", R"([{"id":"pipelines","type":"folder"}])");
  const auto before = ws.snapshot();
  Json args = connections_json(GetParam().args);
  if (!args.contains("workspace")) args["workspace"] = ws.path().string();
  EXPECT_EQ(connections_err(create_connection_tool(args)), GetParam().error);
  EXPECT_EQ(ws.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateConnectionRefusal,
    testing::Values(
        ConnectionsRefusalCase{"no_workspace", R"({"workspace":"","name":"n","connection":{}})", "missing 'workspace'"},
        ConnectionsRefusalCase{"no_name", R"({"connection":{"host":"h"}})", "missing 'name'"},
        ConnectionsRefusalCase{"connection_missing", R"({"name":"n"})", "missing 'connection' object"},
        ConnectionsRefusalCase{"connection_as_text", R"({"name":"n","connection":"{\"host\":\"h\"}"})",
                          "missing 'connection' object"},
        ConnectionsRefusalCase{"literal_password", R"({"name":"n","connection":{"host":"h","password":"hunter2"}})",
                          "connection field 'password' contains a literal secret; MCP-created connections must "
                          "use a ${ENV:KEY} placeholder for secret fields (the value is supplied from the "
                          "environment at run time)"},
        ConnectionsRefusalCase{"numeric_password", R"({"name":"n","connection":{"password":1234}})",
                          "connection field 'password' contains a literal secret; MCP-created connections must "
                          "use a ${ENV:KEY} placeholder for secret fields (the value is supplied from the "
                          "environment at run time)"},
        ConnectionsRefusalCase{"nested_client_secret", R"({"name":"n","connection":{"oauth":{"clientSecret":"abc"}}})",
                          "connection field 'clientSecret' contains a literal secret; MCP-created connections "
                          "must use a ${ENV:KEY} placeholder for secret fields (the value is supplied from the "
                          "environment at run time)"},
        ConnectionsRefusalCase{"password_in_url", R"({"name":"n","connection":{"url":"postgres://u:pw@h/db"}})",
                          "connection field 'url' contains a literal secret; MCP-created connections must use "
                          "a ${ENV:KEY} placeholder for secret fields (the value is supplied from the "
                          "environment at run time)"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CreateConnection, RefusalNeverEchoesTheSecret) {
  ConnectionsWs ws;
  std::string message = connections_err(
      create_connection_tool(ws.args(R"({"name":"n","connection":{"db":{"dbPassword":"Tr0ub4dor"}}})")));
  EXPECT_EQ(message, connections_literal_message("dbPassword"));
  EXPECT_EQ(message.find("Tr0ub4dor"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws.path() / "connections"));
}

TEST(CreateConnection, WritesTheConnectionUnchangedAndRegistersIt) {
  ConnectionsWs ws;
  e2e::write_text(ws.path() / "repository.json",
                  "\xEF\xBB\xBF[{\"id\":\"pipelines\",\"type\":\"folder\",\"extra\":1}]");
  Json args = ws.args(R"({"name":"Warehouse","connection":
      {"type":"postgres","host":"db","port":5432,"password":"${ENV:PGPASS}","token":"","note":"Zürich"}})");
  Json result = connections_ok(create_connection_tool(args));
  const std::string id = result["id"].get<std::string>();
  const std::string prefix = "c_" + std::to_string(::getpid()) + "_";
  ASSERT_TRUE(id.starts_with(prefix)) << id;
  const fs::path file = ws.path() / "connections" / (id + ".json");
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "id", "path", "registeredInRepository"}));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["path"], file.string());
  EXPECT_EQ(result["registeredInRepository"], true);
  EXPECT_EQ(e2e::read_text(file), json_to_pretty(args["connection"]));
  EXPECT_EQ(e2e::read_text(ws.path() / "repository.json"),
            json_to_pretty(connections_json(R"([{"id":"pipelines","type":"folder","extra":1},)"
                                            R"({"id":")" + id + R"(","name":"Warehouse","type":"connection"}])")));
  // Only the one file: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws.path() / "connections"), fs::directory_iterator()), 1);
}

TEST(CreateConnection, RepositoryThatIsNotAnArrayIsLeftAlone) {
  for (std::string_view repo : {"", R"({"items":[]})", "[1,"}) {
    ConnectionsWs ws;
    if (!repo.empty()) e2e::write_text(ws.path() / "repository.json", std::string(repo));
    Json result = connections_ok(create_connection_tool(ws.args(R"({"name":"n","connection":{"host":"h"}})")));
    EXPECT_EQ(result["registeredInRepository"], false) << repo;
    EXPECT_TRUE(fs::exists(ws.path() / "connections" / (result["id"].get<std::string>() + ".json")));
    if (repo.empty()) EXPECT_FALSE(fs::exists(ws.path() / "repository.json"));
    else EXPECT_EQ(e2e::read_text(ws.path() / "repository.json"), repo);
  }
}

std::uint64_t connection_id_counter(const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); }

TEST(CreateConnection, SameNameTwiceGivesTwoConnections) {
  ConnectionsWs ws;
  e2e::write_text(ws.path() / "repository.json", "[]");
  const Json args = ws.args(R"({"name":"Same","connection":{"host":"h"}})");
  std::string first = connections_ok(create_connection_tool(args))["id"].get<std::string>();
  std::string second = connections_ok(create_connection_tool(args))["id"].get<std::string>();
  EXPECT_EQ(first.substr(0, first.rfind('_')), second.substr(0, second.rfind('_')));
  EXPECT_EQ(connection_id_counter(second), connection_id_counter(first) + 1);
  EXPECT_EQ(connections_json(e2e::read_text(ws.path() / "repository.json")).size(), 2u);
}

TEST(CreateConnection, NeverReplacesAnExistingConnection) {
  // A server that got an earlier server's process id would draw that server's ids again.
  ConnectionsWs ws;
  const std::string drawn = generate_item_id("c");
  const std::string next = drawn.substr(0, drawn.rfind('_') + 1) + std::to_string(connection_id_counter(drawn) + 1);
  e2e::write_text(ws.path() / "connections" / (next + ".json"), R"({"host":"kept"})");
  Json result = connections_ok(create_connection_tool(ws.args(R"({"name":"n","connection":{"host":"new"}})")));
  EXPECT_NE(result["id"], next);
  EXPECT_EQ(e2e::read_text(ws.path() / "connections" / (next + ".json")), R"({"host":"kept"})");
}

TEST(CreateConnection, MkdirFailureIsReported) {
  ConnectionsWs ws;
  e2e::write_text(ws.path() / "connections", "a file where the folder belongs");
  std::string message = connections_err(create_connection_tool(ws.args(R"({"name":"n","connection":{}})")));
  EXPECT_TRUE(message.starts_with("mkdir: ")) << message;
}

TEST(CreateConnection, APipelineResolvesTheCreatedConnection) {
  ConnectionsWs ws;
  Json result = connections_ok(create_connection_tool(ws.args(R"({"name":"Warehouse","connection":
      {"kind":"postgres","host":"db.internal","port":5432,"database":"sales","username":"etl",
       "password":"${ENV:SORBEL_CONN_TEST_PW}"}})")));
  const std::string id = result["id"].get<std::string>();
  auto doc = pipeline_doc_from_value(connections_json(R"({"nodes":[{"id":"n1","position":{"x":0,"y":0},"data":
      {"componentId":"src.postgres","label":"Orders","properties":{"connectionRef":")" + id +
                                                    R"(","query":"select 1"}}}]})"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_TRUE(resolve_connection_refs(ws.path(), *doc).has_value());
  ::setenv("SORBEL_CONN_TEST_PW", "from-env", 1);
  ASSERT_TRUE(doc->nodes[0].data.properties.has_value());
  Json props = doc->nodes[0].data.properties->get();
  expand_env_refs(props);
  ::unsetenv("SORBEL_CONN_TEST_PW");
  EXPECT_EQ(props["host"], "db.internal");
  EXPECT_EQ(props["port"], 5432);
  EXPECT_EQ(props["database"], "sales");
  EXPECT_EQ(props["username"], "etl");
  EXPECT_EQ(props["password"], "from-env");
  // And the listing shows it without the placeholder's value or name.
  Json listed = connections_ok(list_connections_tool(ws.args()));
  EXPECT_EQ(listed["connections"][0]["file"], id + ".json");
  EXPECT_EQ(listed["connections"][0]["connection"]["password"], "***");
}

TEST(ConnectionToolsServer, CreateThenListThroughTheServer) {
  ConnectionsWs ws;
  const std::string w = ws.path().string();
  Json create = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                 {"params", {{"name", "create_connection"},
                             {"arguments", {{"workspace", w}, {"name", "Api"},
                                            {"connection", {{"kind", "http"}, {"authToken", "${ENV:API_TOKEN}"}}}}}}}};
  Json refused = create;
  refused["id"] = 2;
  refused["params"]["arguments"]["connection"]["authToken"] = "plain-token";
  Json list = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
               {"params", {{"name", "list_connections"}, {"arguments", {{"workspace", w}}}}}};
  auto r = mcp_test::run_mcp_server(json_to_compact(create) + "\n" + json_to_compact(refused) + "\n" +
                                        json_to_compact(list) + "\n",
                                    ws.path());
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<Json> replies;
  for (std::string_view rest = r.out; !rest.empty();) {
    auto nl = rest.find('\n');
    replies.push_back(connections_json(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  ASSERT_EQ(replies.size(), 3u) << r.out;
  EXPECT_EQ(replies[0]["result"]["isError"], false);
  Json created = connections_json(replies[0]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(replies[1]["result"]["isError"], true);
  EXPECT_EQ(replies[1]["result"]["content"][0]["text"], connections_literal_message("authToken"));
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"],
            "{\n  \"count\": 1,\n  \"connections\": [\n    {\n      \"file\": \"" +
                created["id"].get<std::string>() +
                ".json\",\n      \"connection\": {\n        \"kind\": \"http\",\n        \"authToken\": \"***\"\n"
                "      }\n    }\n  ]\n}");
}

}  // namespace
}  // namespace sorbel::mcp
