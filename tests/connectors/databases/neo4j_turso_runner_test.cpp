// src.turso, snk.neo4j, src.neo4j and snk.turso through the real runner, against loopback peers
// that speak the libSQL pipeline and the Neo4j Query API (no such servers exist here).

#include <gtest/gtest.h>

#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

using testing_support::RecordingPeer;
using testing_support::ScriptedAnswer;
using testing_support::SeenRequest;

std::string two_node_pipeline(const std::string& source, const std::string& sink) {
  return R"({"nodes":[)" + source + "," + sink + R"(],"edges":[{"id":"e1","source":"from","target":"to"}]})";
}

TEST(DatabaseServicesRunner, TursoToNeo4jAndBack) {
  RecordingPeer turso([](const SeenRequest& r, std::size_t) {
    if (r.body.find("SELECT") != std::string::npos)
      return ScriptedAnswer{200, R"({"results":[{"type":"ok","response":{"type":"execute","result":{
        "cols":[{"name":"id"},{"name":"name"}],
        "rows":[[{"type":"integer","value":"1"},{"type":"text","value":"Ada"}],
                [{"type":"integer","value":"2"},{"type":"null"}]]}}},{"type":"ok","response":{"type":"close"}}]})"};
    Json results = Json::array();
    for (std::size_t i = 0; i < Json::parse(r.body)["requests"].size(); ++i) results.push_back(Json{{"type", "ok"}});
    return ScriptedAnswer{200, Json{{"results", results}}.dump()};
  });
  RecordingPeer neo4j([](const SeenRequest& r, std::size_t) {
    if (r.body.find("MATCH") != std::string::npos)
      return ScriptedAnswer{200, R"({"data":{"fields":["id","name"],"values":[[7,"Grace"]]}})"};
    return ScriptedAnswer{202, R"({"data":{"fields":[],"values":[]}})"};
  });
  testing_support::ScratchDir dir;

  const std::string forward = two_node_pipeline(
      R"({"id":"from","type":"source","position":{"x":0,"y":0},"data":{"label":"From","componentId":"src.turso",
          "properties":{"url":")" + turso.url() + R"(","tableName":"people","authToken":"tok-e2e-secret"}}})",
      R"({"id":"to","type":"sink","position":{"x":1,"y":0},"data":{"label":"To","componentId":"snk.neo4j",
          "properties":{"endpoint":")" + neo4j.url() + R"(","label":"Person","mergeKeys":"id","user":"neo","password":"neo-e2e-secret"}}})");
  e2e::write_text(dir.path() / "forward.json", forward);
  auto first = e2e::run_runner({"--pipeline", "forward.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("neo4j: wrote 2 rows as :Person nodes"), std::string::npos) << first.out;
  ASSERT_EQ(neo4j.requests().size(), 1u);
  EXPECT_EQ(Json::parse(neo4j.requests()[0].body)["parameters"]["rows"],
            Json::parse(R"([{"id":1,"name":"Ada"},{"id":2,"name":null}])"));
  EXPECT_EQ(turso.requests()[0].header("Authorization"), "Bearer tok-e2e-secret");
  EXPECT_NE(turso.requests()[0].body.find(R"(SELECT * FROM \"people\")"), std::string::npos) << turso.requests()[0].body;

  const std::string back = two_node_pipeline(
      R"({"id":"from","type":"source","position":{"x":0,"y":0},"data":{"label":"From","componentId":"src.neo4j",
          "properties":{"endpoint":")" + neo4j.url() + R"(","cypher":"MATCH (p:Person) RETURN p.id AS id, p.name AS name"}}})",
      R"({"id":"to","type":"sink","position":{"x":1,"y":0},"data":{"label":"To","componentId":"snk.turso",
          "properties":{"url":")" + turso.url() + R"(","tableName":"people","mode":"overwrite"}}})");
  e2e::write_text(dir.path() / "back.json", back);
  auto second = e2e::run_runner({"--pipeline", "back.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("turso: overwrote with 1 rows into people"), std::string::npos) << second.out;
  auto sent = turso.requests();
  ASSERT_EQ(sent.size(), 3u);  // the read, then create + delete, then one batch
  EXPECT_FALSE(sent[1].has_header("Authorization"));
  EXPECT_EQ(Json::parse(sent[2].body)["requests"][0]["stmt"]["args"],
            Json::parse(R"([{"type":"integer","value":"7"},{"type":"text","value":"Grace"}])"));
  for (std::string_view secret : {"tok-e2e-secret", "neo-e2e-secret"}) {
    EXPECT_EQ(first.out.find(secret), std::string::npos);
    EXPECT_EQ(first.err.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace sorbel
