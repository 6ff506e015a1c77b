/*
 * Saves connection files and then resolves node properties that name them through connectionRef or
 * transportRef, comparing the merged properties or the error text. The component decides which
 * keys are copied, under which names, and whether the node or the connection wins when both have a
 * value. A transport is merged before the connection, and properties are changed in place. The
 * last tests run the same merge over whole pipeline documents, where the first failing node ends
 * the work and the nodes before it keep their merged values.
 */
#include "secrets/connection_refs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "secrets/connection_file.h"
#include "tests/secrets/secrets_fixture.h"

namespace sorbel {
namespace {

// Each test writes its connections first and resolves afterwards, since a reference is looked up
// in the workspace's files at the moment it is resolved.
class ConnectionRefs : public testing_secrets::TempWorkspace {
 protected:
  // Goes through save_connection, so secret fields are sealed on disk and the resolver has to open
  // them. A failed ASSERT leaves only this helper, not the calling test, which then goes on
  // without the file.
  void connection(const std::string& name, const char* json) {
    ASSERT_TRUE(save_connection(ws_, name, Json::parse(json)));
  }
  // The properties after resolving, or the error message.
  std::expected<Json, std::string> resolve(std::string_view component, const char* props_json) {
    // The resolver edits this copy in place; the caller gets it back on success only. The kind is
    // checked here, so each failure that a test provokes through this helper must be a Config
    // error.
    Json props = Json::parse(props_json);
    auto r = resolve_connection_ref(ws_, component, props);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Config);
      return std::unexpected(r.error().message());
    }
    return props;
  }
};

// The connection's host replaces the node's, but its empty database does not: node-db stays. An
// empty text counts as not set while false is a value, so useSsl arrives. The connection's kind
// and the key unlisted are not copied.
TEST_F(ConnectionRefs, CommonKeysConnectionWinsAndSecretsArriveOpened) {
  connection("pg", R"({"kind": "postgres", "host": "conn-host", "port": 5433, "database": "",
                      "username": "app", "password": "s3cret", "useSsl": false,
                      "connParams": {"application_name": "x"}, "unlisted": "ignored"})");
  EXPECT_NE(read_file("connections/pg.json").find("enc:v2:"), std::string::npos);
  auto props = resolve("src.postgres", R"({"connectionRef": "pg", "host": "node-host",
                                            "database": "node-db", "table": "t"})");
  ASSERT_TRUE(props) << props.error();
  EXPECT_EQ(props->dump(), Json::parse(R"({"connectionRef": "pg", "host": "conn-host",
      "database": "node-db", "table": "t", "port": 5433, "username": "app", "password": "s3cret",
      "useSsl": false, "connParams": {"application_name": "x"}})").dump());
}

// An empty text, a number, null or no member at all counts as no reference: the node keeps host
// "n" although a connection pg exists. Properties that are not an object succeed as well.
TEST_F(ConnectionRefs, ReferencesThatAreNotNonEmptyTextsAreIgnored) {
  connection("pg", R"({"host": "h"})");
  for (const char* props : {R"({"connectionRef": "", "host": "n"})", R"({"connectionRef": 7, "host": "n"})",
                            R"({"connectionRef": null, "host": "n"})", R"({"host": "n"})"}) {
    auto out = resolve("src.postgres", props);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, Json::parse(props)) << props;
  }
  Json not_object = Json::array({"connectionRef", "pg"});
  EXPECT_TRUE(resolve_connection_ref(ws_, "src.postgres", not_object));
}

// Case is ignored and a word inside the text is enough: "PATH_STYLE" gives path and "use VIRTUAL"
// gives vhost. "auto" matches neither, so the node's own value stays.
TEST_F(ConnectionRefs, UrlStyleIsNormalised) {
  struct Case {
    const char* style;
    Json expected;
  };
  for (const auto& c : {Case{"PATH_STYLE", "path"}, Case{"Path", "path"}, Case{"vhost", "vhost"},
                        Case{"Virtual-Hosted", "vhost"}, Case{"use VIRTUAL", "vhost"},
                        Case{"auto", "node"}}) {
    // Each round saves over the same connection name, so a case sees only its own style. The
    // doubled braces are fmt's way to write a single one.
    connection("s3", fmt::format(R"({{"kind": "s3", "urlStyle": "{}"}})", c.style).c_str());
    auto out = resolve("src.s3", R"({"connectionRef": "s3", "urlStyle": "node"})");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["urlStyle"], c.expected) << c.style;
  }
  // A value that is not text cannot be matched against the known styles and is copied as it is,
  // replacing the node's.
  connection("s3", R"({"kind": "s3", "urlStyle": 1})");
  auto out = resolve("src.s3", R"({"connectionRef": "s3", "urlStyle": "node"})");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["urlStyle"], 1);
}

// A file node takes from a connection file the keys its location's store reads, and only those:
// a store's keys on s3:// and gs://, an Azure account's (its connection string and SAS token
// included) on az://, either for a path a parameter fills, nothing for a local path.
TEST_F(ConnectionRefs, AFileNodeTakesTheKeysItsLocationReads) {
  connection("s3", R"({"kind": "s3", "bucket": "b", "host": "h", "region": "eu-west-1", "endpoint": "127.0.0.1:9",
                      "accessKey": "AK", "secretKey": "SK", "urlStyle": "path", "useSsl": false})");
  connection("az", R"({"kind": "azure", "connectionString": "DefaultEndpointsProtocol=http;AccountName=a;AccountKey=k",
                      "sasToken": "sv=1", "accountName": "a", "bucket": "c"})");
  struct Case {
    const char* component;
    const char* props;
    const char* expected;
  };
  // The expected objects are complete, so a key too many fails as well: bucket and host stand in
  // the s3 file but reach no file node, because the path already says where the data is. For
  // in.csv the reference stays in the properties and nothing is added, so no credentials end up on
  // a node that reads a local file.
  for (const Case& c : {
           Case{"snk.parquet", R"({"connectionRef": "s3", "path": "s3://b/k.parquet"})",
                R"({"connectionRef": "s3", "path": "s3://b/k.parquet", "accessKey": "AK", "secretKey": "SK",
                    "region": "eu-west-1", "endpoint": "127.0.0.1:9", "urlStyle": "path", "useSsl": false})"},
           Case{"src.csv", R"({"connectionRef": "s3", "path": "gs://b/k.csv"})",
                R"({"connectionRef": "s3", "path": "gs://b/k.csv", "accessKey": "AK", "secretKey": "SK",
                    "region": "eu-west-1", "endpoint": "127.0.0.1:9", "urlStyle": "path", "useSsl": false})"},
           Case{"src.parquet", R"({"connectionRef": "az", "path": "az://c/k.parquet"})",
                R"({"connectionRef": "az", "path": "az://c/k.parquet", "connectionString": "DefaultEndpointsProtocol=http;AccountName=a;AccountKey=k",
                    "accountName": "a", "sasToken": "sv=1"})"},
           Case{"src.csv", R"({"connectionRef": "s3", "path": "in.csv"})",
                R"({"connectionRef": "s3", "path": "in.csv"})"},
           Case{"snk.csv", R"({"connectionRef": "az", "path": "${where}/out.csv"})",
                R"({"connectionRef": "az", "path": "${where}/out.csv", "connectionString": "DefaultEndpointsProtocol=http;AccountName=a;AccountKey=k",
                    "accountName": "a", "sasToken": "sv=1"})"},
       }) {
    auto out = resolve(c.component, c.props);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, Json::parse(c.expected)) << c.component << " " << c.props;
  }
  // Another component still takes every key its kind has; an Azure account's connection string
  // and SAS token among them, which were dropped.
  auto blob = resolve("src.azureblob", R"({"connectionRef": "az"})");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ((*blob)["connectionString"], "DefaultEndpointsProtocol=http;AccountName=a;AccountKey=k");
  EXPECT_EQ((*blob)["sasToken"], "sv=1");
  // This component has no path that names the container, so here the bucket is copied, unlike for
  // the file nodes above.
  EXPECT_EQ((*blob)["bucket"], "c");
}

// Some components read the same setting under another name. Snowflake gets the connection's host
// both as host and as account; the SQL Server and Synapse components get username also as user,
// which replaces the node's "old".
TEST_F(ConnectionRefs, SnowflakeAccountAndSqlServerUser) {
  connection("sf", R"({"kind": "snowflake", "host": "acme-xy123", "username": "u"})");
  auto sf = resolve("src.snowflake", R"({"connectionRef": "sf"})");
  ASSERT_TRUE(sf);
  EXPECT_EQ((*sf)["host"], "acme-xy123");
  EXPECT_EQ((*sf)["account"], "acme-xy123");
  EXPECT_FALSE(sf->contains("user"));

  connection("ms", R"({"kind": "sqlserver", "username": "sa"})");
  for (const char* component : {"src.sqlserver", "snk.sqlserver", "src.synapse", "snk.synapse"}) {
    auto ms = resolve(component, R"({"connectionRef": "ms", "user": "old"})");
    ASSERT_TRUE(ms);
    EXPECT_EQ((*ms)["user"], "sa") << component;
    EXPECT_FALSE(ms->contains("account"));
  }
  // The extra name follows from the component, not from the connection's kind: the same ms
  // connection gives a Postgres node no user. Its kind sqlserver is accepted there too.
  auto pg = resolve("src.postgres", R"({"connectionRef": "ms"})");
  ASSERT_TRUE(pg);
  EXPECT_FALSE(pg->contains("user"));
}

// For REST the node wins, the reverse of the Postgres case. Its url stays, and its empty authType
// is filled with bearer from the connection.
TEST_F(ConnectionRefs, RestNodeWinsAndHeadersMerge) {
  connection("api", R"({"kind": "rest", "url": "https://conn", "authType": "bearer",
                       "authToken": "tok", "tokenUrl": "", "headers": {"A": "1", "B": "2"}})");
  // The node's header list is merged over the connection's object: A stays 1 and B turns from 2
  // into 3. C has an empty value, D has none and "junk" is no object, so these three are skipped.
  // The result is an object, not a list.
  auto out = resolve("src.rest", R"({"connectionRef": "api", "url": "https://node", "authType": "",
      "headers": [{"key": "B", "value": "3"}, {"key": "C", "value": ""}, {"key": "D"}, "junk"]})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dump(), Json::parse(R"({"connectionRef": "api", "url": "https://node",
      "authType": "bearer", "headers": {"A": "1", "B": "3"}, "authToken": "tok"})").dump());

  auto empty_url = resolve("src.rest", R"({"connectionRef": "api", "url": ""})");
  ASSERT_TRUE(empty_url);
  EXPECT_EQ((*empty_url)["url"], "https://conn");

  // An empty list of headers on the connection gives nothing to merge, so the node's headers keep
  // their list form instead of being turned into an object.
  connection("bare", R"({"kind": "rest", "headers": []})");
  auto kept = resolve("src.rest", R"({"connectionRef": "bare", "headers": [{"key": "X", "value": "1"}]})");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["headers"], Json::parse(R"([{"key": "X", "value": "1"}])"));
}

// Here the connection wins again: clientId becomes cid. The source component expects other names
// and values than the file holds, so authMode client_credentials becomes authType
// oauth_client_credentials, and accessToken becomes authToken. The full comparison also shows that
// instanceUrl and host are not copied.
TEST_F(ConnectionRefs, SalesforceConnectionWins) {
  connection("sfdc", R"({"kind": "salesforce", "authMode": "client_credentials",
      "loginUrl": "https://login", "clientId": "cid", "clientSecret": "csec",
      "instanceUrl": "https://inst", "accessToken": "at", "host": "not-copied"})");
  auto src = resolve("src.salesforce", R"({"connectionRef": "sfdc", "clientId": "node", "authType": "x"})");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->dump(), Json::parse(R"({"connectionRef": "sfdc", "clientId": "cid",
      "authType": "oauth_client_credentials", "loginUrl": "https://login", "clientSecret": "csec",
      "authToken": "at"})").dump());

  // The bulk sink reads the same connection differently: the mode stays in authMode but is spelled
  // clientCredentials, and instanceUrl and accessToken keep their names.
  auto bulk = resolve("snk.salesforce.bulk", R"({"connectionRef": "sfdc"})");
  ASSERT_TRUE(bulk);
  EXPECT_EQ((*bulk)["authMode"], "clientCredentials");
  EXPECT_EQ((*bulk)["instanceUrl"], "https://inst");
  EXPECT_EQ((*bulk)["accessToken"], "at");
  EXPECT_FALSE(bulk->contains("authToken"));

  // The mode "password" falls back to bearer, and an empty loginUrl on the connection leaves the
  // node's value in place.
  connection("sfdc2", R"({"kind": "salesforce", "authMode": "password", "loginUrl": ""})");
  auto bearer = resolve("snk.salesforce", R"({"connectionRef": "sfdc2", "loginUrl": "keep"})");
  ASSERT_TRUE(bearer);
  EXPECT_EQ((*bearer)["authMode"], "bearer");
  EXPECT_EQ((*bearer)["loginUrl"], "keep");
}

TEST_F(ConnectionRefs, Errors) {
  connection("pg", R"({"kind": "postgres", "host": "h"})");
  connection("api", R"({"kind": "rest"})");

  // The Salesforce components insist on the connection's kind, so no settings of a database
  // connection get merged into them.
  auto wrong_kind = resolve("src.salesforce.bulk", R"({"connectionRef": "pg"})");
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error(),
            "src.salesforce.bulk: connection 'pg' is kind 'postgres', expected a Salesforce connection");

  auto missing_sf = resolve("src.salesforce", R"({"connectionRef": "nope"})");
  ASSERT_FALSE(missing_sf);
  EXPECT_TRUE(missing_sf.error().starts_with(
      fmt::format("connection 'nope' not found under {} (", ws_.string())));

  auto traversal_sf = resolve("src.salesforce", R"({"connectionRef": "../pg"})");
  ASSERT_FALSE(traversal_sf);
  EXPECT_TRUE(traversal_sf.error().starts_with("invalid connection name '../pg'"));

  // Every component says which connection file it looked for: a node left without the settings
  // it names would otherwise fail later with a message about what is missing.
  for (const char* component : {"src.postgres", "snk.mysql", "src.s3"}) {
    // The node has a host of its own, yet the missing connection is still an error and not a
    // silent fallback to that host.
    auto missing = resolve(component, R"({"connectionRef": "nope", "host": "n"})");
    ASSERT_FALSE(missing) << component;
    EXPECT_EQ(missing.error(),
              fmt::format("connection 'nope' not found under {} (No such file or directory): there is no {}",
                          ws_.string(), (ws_ / "connections" / "nope.json").string()));
  }
  auto traversal = resolve("src.postgres", R"({"connectionRef": "../connections/pg", "host": "n"})");
  ASSERT_FALSE(traversal);
  EXPECT_TRUE(traversal.error().starts_with("invalid connection name '../connections/pg'"));

  // A transport has to be of kind http. The connection api exists and loads, so it is its kind
  // alone that gets it refused; a file without a kind is reported as kind ''.
  auto transport_kind = resolve("src.rest", R"({"transportRef": "api"})");
  ASSERT_FALSE(transport_kind);
  EXPECT_EQ(transport_kind.error(),
            "transportRef 'api' is kind 'rest', expected an HTTP transport connection");
  connection("kindless", R"({"proxy": "p"})");
  auto no_kind = resolve("src.rest", R"({"transportRef": "kindless"})");
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error(), "transportRef 'kindless' is kind '', expected an HTTP transport connection");
}

// Transport settings arrive under names with an http prefix, and only where the node has none: the
// read timeout stays 5 instead of 30. The null connect timeout and the empty user agent count as
// not set. The connection then adds its url.
TEST_F(ConnectionRefs, TransportThenConnection) {
  connection("proxy", R"({"kind": "http", "proxy": "http://proxy:3128", "readTimeoutSecs": 30,
                         "connectTimeoutSecs": null, "userAgent": ""})");
  connection("api", R"({"kind": "rest", "url": "https://conn"})");
  auto out = resolve("src.rest", R"({"transportRef": "proxy", "connectionRef": "api",
                                      "httpReadTimeoutSecs": 5, "httpUserAgent": "node-agent"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dump(), Json::parse(R"({"transportRef": "proxy", "connectionRef": "api",
      "httpReadTimeoutSecs": 5, "httpUserAgent": "node-agent", "httpProxy": "http://proxy:3128",
      "url": "https://conn"})").dump());

  // A transport file that does not exist is passed over and the properties stay as they were,
  // whereas a missing connectionRef is an error.
  auto missing = resolve("src.rest", R"({"transportRef": "nope", "url": "u"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Json::parse(R"({"transportRef": "nope", "url": "u"})"));
}

// Node c fails because a Salesforce component names a Postgres connection. Node a before it stays
// merged, as nothing is rolled back, and d after it is never reached. Node b has no component and
// is skipped, not refused.
TEST_F(ConnectionRefs, WholeDocumentStopsAtFirstFailure) {
  connection("pg", R"({"kind": "postgres", "host": "merged"})");
  PipelineDoc doc;
  auto node = [](std::string id, std::optional<std::string> component, const char* props) {
    PipelineNode n;
    n.id = std::move(id);
    n.data.componentId = std::move(component);
    n.data.properties = JsonValue(Json::parse(props));
    return n;
  };
  doc.nodes.push_back(node("a", "src.postgres", R"({"connectionRef": "pg"})"));
  doc.nodes.push_back(node("b", std::nullopt, R"({"connectionRef": "pg"})"));
  doc.nodes.push_back(node("c", "src.salesforce", R"({"connectionRef": "pg"})"));
  doc.nodes.push_back(node("d", "src.postgres", R"({"connectionRef": "pg"})"));
  // A node without any properties has to be passed over, and the resolver must not give it an
  // empty object.
  PipelineNode no_props;
  no_props.data.componentId = "src.postgres";
  doc.nodes.push_back(no_props);

  auto r = resolve_connection_refs(ws_, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "src.salesforce: connection 'pg' is kind 'postgres', expected a Salesforce connection");
  EXPECT_EQ(doc.nodes[0].data.properties->get()["host"], "merged");
  EXPECT_FALSE(doc.nodes[1].data.properties->get().contains("host"));
  EXPECT_FALSE(doc.nodes[3].data.properties->get().contains("host"));

  // Removing c moves d to index 2 and the node without properties to index 3. Node a is resolved a
  // second time, which is harmless because the same values are copied again.
  doc.nodes.erase(doc.nodes.begin() + 2);
  ASSERT_TRUE(resolve_connection_refs(ws_, doc));
  EXPECT_EQ(doc.nodes[2].data.properties->get()["host"], "merged");
  EXPECT_FALSE(doc.nodes[3].data.properties.has_value());
}

// The same rules hold for raw JSON, which can also have members of the wrong type: b has a number
// as componentId and c has none, so both are skipped. The failure comes from d, so e stays
// unmerged.
TEST_F(ConnectionRefs, JsonDocument) {
  connection("pg", R"({"kind": "postgres", "host": "merged"})");
  Json doc = Json::parse(R"({"nodes": [
      {"id": "a", "data": {"componentId": "src.postgres", "properties": {"connectionRef": "pg"}}},
      {"id": "b", "data": {"componentId": 5, "properties": {"connectionRef": "pg"}}},
      {"id": "c", "data": {"properties": {"connectionRef": "pg"}}},
      {"id": "d", "data": {"componentId": "src.salesforce", "properties": {"connectionRef": "pg"}}},
      {"id": "e", "data": {"componentId": "src.postgres", "properties": {"connectionRef": "pg"}}}]})");
  auto r = resolve_connection_refs_json(ws_, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(doc["nodes"][0]["data"]["properties"]["host"], "merged");
  EXPECT_FALSE(doc["nodes"][1]["data"]["properties"].contains("host"));
  EXPECT_FALSE(doc["nodes"][2]["data"]["properties"].contains("host"));
  EXPECT_FALSE(doc["nodes"][4]["data"]["properties"].contains("host"));

  // Documents without a usable node succeed and stay unchanged: no nodes, nodes that is not a
  // list, a root that is a list, and entries that are not objects or whose data is a number.
  for (const char* nothing : {R"({})", R"({"nodes": {}})", R"([1, 2])", R"({"nodes": [1, {"data": 2}]})"}) {
    Json d = Json::parse(nothing);
    EXPECT_TRUE(resolve_connection_refs_in_json(ws_, d)) << nothing;
    EXPECT_EQ(d, Json::parse(nothing));
  }
}

}  // namespace
}  // namespace sorbel
