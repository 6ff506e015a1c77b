// Neo4j over its HTTP Query API. No Neo4j server exists here: a loopback peer speaking the
// Query API's request and answer shapes records every request and replays scripted answers.

#include <gtest/gtest.h>

#include "engine/base/base64_text.h"
#include "engine/connectors/databases/neo4j/client.h"
#include "engine/connectors/databases/neo4j/connector.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

using testing_support::DatabaseStageRun;
using testing_support::RecordingPeer;
using testing_support::ScriptedAnswer;
using testing_support::SeenRequest;

TEST(Neo4jClient, RequestsAndErrorTexts) {
  EXPECT_EQ(neo4j_query_url("http://h:7474/", "neo4j"), "http://h:7474/db/neo4j/query/v2");
  auto auth = [](const HttpRequest& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "Authorization") return v;
    return std::string("<none>");
  };
  EXPECT_EQ(auth(neo4j_query_request("neo", std::nullopt, "u")), "Basic " + encode_base64("neo:"));
  EXPECT_EQ(auth(neo4j_query_request("neo", "pw", "u")), "Basic " + encode_base64("neo:pw"));
  EXPECT_EQ(auth(neo4j_query_request(std::nullopt, "pw", "u")), "<none>");

  std::string long_text(400, 'x');
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"errors":[{"code":"Neo.ClientError","message":"bad syntax"}]})", "bad syntax"},
      {R"({"errors":[{"error":"only error key"}]})", "only error key"},
      {R"({"errors":[{"message":7,"error":"ignored"}]})", R"({"errors":[{"message":7,"error":"ignored"}]})"},
      {R"({"errors":[]})", R"({"errors":[]})"},
      {long_text, long_text.substr(0, 300)},
  };
  for (const auto& [body, text] : bodies) EXPECT_EQ(neo4j_error_text(body), text) << body;
}

TEST(Neo4jClient, SinkStatements) {
  Neo4jSinkSettings s;
  s.label = "Per`son";
  EXPECT_EQ(neo4j_sink_statement(s), "UNWIND $rows AS row CREATE (n:`Per``son`) SET n = row");
  s.merge_keys = {"id", "email"};
  EXPECT_EQ(neo4j_sink_statement(s), "UNWIND $rows AS row MERGE (n:`Per``son` {`id`: row.`id`, `email`: row.`email`}) SET n += row");
  s.cypher = "UNWIND $rows AS r MERGE (x:X {k: r.k})";
  EXPECT_EQ(neo4j_sink_statement(s), "UNWIND $rows AS r MERGE (x:X {k: r.k})");
}

Json neo4j_sink_json(const std::string& url) {
  return Json{{"relation", "people"}, {"endpoint", url}, {"database", "graph"}, {"label", "Person"},
              {"merge_keys", Json::array({"id", "email"})}, {"user", "neo"}, {"password", "neo-secret"},
              {"cypher", nullptr}, {"batch_size", 1000}};
}

TEST(Neo4jClient, TheDatabaseIsOnePathSegment) {
  EXPECT_EQ(neo4j_query_url("http://h:7474/", "a/../../evil?x=1#"),
            "http://h:7474/db/a%2F..%2F..%2Fevil%3Fx%3D1%23/query/v2");
  EXPECT_EQ(neo4j_query_url("http://h:7474", "my-db.v2_x~"), "http://h:7474/db/my-db.v2_x~/query/v2");
  EXPECT_TRUE(check_neo4j_database("neo4j"));
  for (std::string_view name : {"", ".", ".."}) {
    auto refused = check_neo4j_database(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
    EXPECT_EQ(refused.error().message(), "neo4j: \"" + std::string(name) + "\" is not a database name");
  }

  // What goes out: the whole name inside the one segment.
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE people AS SELECT 1 AS id, 'a@x' AS email;"), "");
  RecordingPeer peer([](const SeenRequest&, std::size_t) { return ScriptedAnswer{202, R"({"data":{"fields":[],"values":[]}})"}; });
  Json settings = neo4j_sink_json(peer.url());
  settings["database"] = "a/../../evil?x=1#";
  ASSERT_TRUE(run.call("run_neo4j_sink", settings, "sink"));
  settings["database"] = "..";
  auto refused = run.call("run_neo4j_sink", settings, "sink");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "neo4j: \"..\" is not a database name");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/db/a%2F..%2F..%2Fevil%3Fx%3D1%23/query/v2");
}

TEST(Neo4jSink, WritesBatchesAndFailsOnErrorsInAnyAnswer) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE people AS SELECT range AS id, 'p' || range || '@x' AS email FROM range(2500);"), "");
  RecordingPeer ok([](const SeenRequest&, std::size_t) { return ScriptedAnswer{202, R"({"data":{"fields":[],"values":[]}})"}; });
  auto done = run.call("run_neo4j_sink", neo4j_sink_json(ok.url() + "/"), "sink");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "neo4j: wrote 2500 rows as :Person nodes");
  auto seen = ok.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::size_t sizes[] = {1000, 1000, 500};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].target, "/db/graph/query/v2");
    Json body = Json::parse(seen[i].body);
    EXPECT_EQ(body["statement"], "UNWIND $rows AS row MERGE (n:`Person` {`id`: row.`id`, `email`: row.`email`}) SET n += row");
    EXPECT_EQ(body["parameters"]["rows"].size(), sizes[i]);
    EXPECT_EQ(seen[i].header("Authorization"), "Basic " + encode_base64("neo:neo-secret"));
    EXPECT_EQ(seen[i].header("Accept"), "application/json");
  }
  EXPECT_EQ(Json::parse(seen[1].body)["parameters"]["rows"][0], Json::parse(R"({"id":1000,"email":"p1000@x"})"));

  // A 400 on the second batch names the row it started at; the error text comes from the body.
  RecordingPeer second_400([](const SeenRequest&, std::size_t n) {
    return n == 1 ? ScriptedAnswer{400, R"({"errors":[{"message":"Invalid input"}]})"}
                  : ScriptedAnswer{202, R"({"data":{"fields":[],"values":[]}})"};
  });
  auto failed = run.call("run_neo4j_sink", neo4j_sink_json(second_400.url()), "sink");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "neo4j: HTTP 400 writing the batch starting at row 1000: Invalid input "
                                      "(batch 2 of 3; 1000 rows of earlier batches were written)");
  EXPECT_EQ(second_400.requests().size(), 2u);

  // A successful status whose answer lists errors did not write the batch: the stage fails.
  RecordingPeer ok_with_errors([](const SeenRequest&, std::size_t n) {
    return n == 0 ? ScriptedAnswer{200, R"({"errors":[{"message":"Constraint violated"}]})"} : ScriptedAnswer{202, "{}"};
  });
  auto hidden = run.call("run_neo4j_sink", neo4j_sink_json(ok_with_errors.url()), "sink");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "neo4j: statement failed writing the batch starting at row 0: Constraint violated "
                                      "(batch 1 of 3; 0 rows of earlier batches were written)");
  EXPECT_EQ(ok_with_errors.requests().size(), 1u);

  auto refused = run.call("run_neo4j_sink", neo4j_sink_json("http://127.0.0.1:1"), "sink");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("neo4j: HTTP transport writing the batch starting at row 0: "));
  EXPECT_EQ(refused.error().message().find("neo-secret"), std::string::npos);

  // With a Cypher and no label the summary names the Cypher; no rows: no request.
  Json cypher = neo4j_sink_json(ok.url());
  cypher["label"] = "";
  cypher["cypher"] = "UNWIND $rows AS r CREATE (:T)";
  cypher["batch_size"] = 5000;
  auto via = run.call("run_neo4j_sink", cypher, "sink");
  ASSERT_TRUE(via) << via.error().display();
  EXPECT_EQ(*via, "neo4j: wrote 2500 rows via the supplied cypher");
  ASSERT_EQ(run.sql("CREATE TABLE nobody (id INTEGER);"), "");
  cypher["relation"] = "nobody";
  auto none = run.call("run_neo4j_sink", cypher, "sink");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "neo4j: 0 rows to write to :");
  EXPECT_EQ(ok.requests().size(), 4u);
}

TEST(Neo4jSource, LandsRecordsByFieldName) {
  DatabaseStageRun run;
  RecordingPeer peer([](const SeenRequest& r, std::size_t) {
    Json body = Json::parse(r.body);
    if (body["statement"] == "empty") return ScriptedAnswer{200, R"({"data":{"fields":["a"],"values":[]}})"};
    if (body["statement"] == "broken") return ScriptedAnswer{500, R"({"errors":[{"message":"boom"}]})"};
    return ScriptedAnswer{200, R"({"data":{"fields":["name","",7,"name"],"values":[["a",1,true,"b"],["c"],"junk"]}})"};
  });
  Json s{{"node_id", "graph_rows"}, {"endpoint", peer.url()}, {"database", "neo4j"}, {"cypher", "MATCH (n) RETURN n"},
         {"user", nullptr}, {"password", nullptr}, {"parameters", Json::array({1, 2})}};
  auto done = run.call("run_neo4j_source", s, "graph_rows");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "neo4j: materialized 3 rows into graph_rows");
  // A later column of the same name replaces the earlier value under the first position.
  EXPECT_EQ(run.rows("SELECT * FROM graph_rows"),
            Json::parse(R"([{"name":"b","col2":1,"col3":true},{"name":null,"col2":null,"col3":null},
                            {"name":null,"col2":null,"col3":null}])"));
  auto seen = peer.requests();
  EXPECT_EQ(Json::parse(seen[0].body), Json::parse(R"({"statement":"MATCH (n) RETURN n","parameters":[1,2]})"));
  EXPECT_FALSE(seen[0].has_header("Authorization"));

  s["cypher"] = "empty";
  auto empty = run.call("run_neo4j_source", s, "graph_rows");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "graph_rows: query returned 0 records and no schema is declared to type an empty result");
  s["cypher"] = "broken";
  auto broken = run.call("run_neo4j_source", s, "graph_rows");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "neo4j: HTTP 500 on query: boom");
}

}  // namespace
}  // namespace sorbel
