// The search-engine stages through the real sorbel-runner: an Elasticsearch read into a CSV file,
// and a CSV file bulk-written into Manticore. No Elasticsearch or Manticore server is packaged
// in Debian, so loopback peers play their HTTP APIs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_peer.h"
#include "tests/support/test_files.h"

namespace sorbel::e2e {
namespace {

using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

using testing_support::files_holding;

std::string search_runner_pipeline(const std::string& source, const std::string& source_props,
                                   const std::string& sink, const std::string& sink_props) {
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"In","componentId":")" + source +
         R"(","properties":)" + source_props + R"(}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":")" + sink +
         R"(","properties":)" + sink_props + R"(}}],
   "edges":[{"id":"e1","source":"src","target":"out"}]})";
}

TEST(SearchRunner, ElasticPagesLandInACsvFile) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    const Json body = Json::parse(req.body);
    const int from = body.value("from", 0);
    Json hits = Json::array();
    for (int i = from; i < 3 && i < from + 2; ++i)
      hits.push_back(Json{{"_id", i}, {"_source", {{"id", i}, {"city", i == 1 ? "Zürich" : "Oslo"}}}});
    return ScriptedReply{.body = Json{{"hits", {{"hits", hits}}}}.dump()};
  });
  TempDir dir;
  write_text(dir.path() / "p.json",
             search_runner_pipeline("src.elastic",
                                    R"({"endpoint":")" + peer.base_url() +
                                        R"(/","index":"places","apiKey":"es-key-never-shown","size":2})",
                                    "snk.csv", R"({"path":"out.csv"})"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(), {});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("elastic: materialized 3 rows (2 page(s), from+size) into src"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,city\n0,Oslo\n1,Zürich\n2,Oslo\n");
  EXPECT_EQ((r.out + r.err).find("never-shown"), std::string::npos);
  EXPECT_EQ(files_holding(dir.path(), "never-shown", "p.json"), std::vector<std::string>{});
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/places/_search");
  EXPECT_EQ(requests[1].body, R"({"query":{"match_all":{}},"size":2,"from":2})");
  EXPECT_EQ(requests[1].header("Authorization"), "ApiKey es-key-never-shown");
}

TEST(SearchRunner, ACsvFileIsBulkWrittenIntoManticore) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.body = R"({"items":[],"errors":false})"}; });
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,alpha\n2,beta\n3,gamma\n");
  write_text(dir.path() / "p.json",
             search_runner_pipeline("src.csv", R"({"path":"in.csv"})", "snk.manticore",
                                    R"({"endpoint":")" + peer.base_url() +
                                        R"(","table":"words","username":"ann","password":"mt-pw-never-shown",
                                        "batchSize":2})"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path(), {});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("manticore: inserted 3 rows into words (2 request(s))"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("never-shown"), std::string::npos);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/bulk");
  EXPECT_EQ(requests[0].body,
            "{\"insert\":{\"table\":\"words\",\"doc\":{\"id\":1,\"name\":\"alpha\"}}}\n"
            "{\"insert\":{\"table\":\"words\",\"doc\":{\"id\":2,\"name\":\"beta\"}}}\n");
  EXPECT_EQ(requests[1].body, "{\"insert\":{\"table\":\"words\",\"doc\":{\"id\":3,\"name\":\"gamma\"}}}\n");

  // A rejected batch fails the run with the server's reason, and exit code 1.
  peer.set_script([](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"items":[{"insert":{"error":"duplicate id '1'"}}],"errors":true})"};
  });
  auto rejected = run_runner({"--pipeline", "p.json"}, dir.path(), {});
  EXPECT_EQ(rejected.code, 1) << rejected.out << rejected.err;
  EXPECT_NE((rejected.out + rejected.err)
                .find("Manticore rejected part of a /bulk batch (0 row(s) sent so far, none of this batch is "
                      "guaranteed written): duplicate id '1'"),
            std::string::npos)
      << rejected.out << rejected.err;
  EXPECT_EQ((rejected.out + rejected.err).find("never-shown"), std::string::npos);
  EXPECT_EQ(files_holding(dir.path(), "never-shown", "p.json"), std::vector<std::string>{});
}

}  // namespace
}  // namespace sorbel::e2e
