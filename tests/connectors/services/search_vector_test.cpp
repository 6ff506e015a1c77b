// The Qdrant, Weaviate and Milvus sources against scripted loopback peers: none of these vector
// stores is packaged in Debian, so each peer plays one collection behind the service's paging
// (Qdrant's scroll cursor, Weaviate's after-id listing, Milvus's limit and offset) and the tests
// compare the exact requests the stages send.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/connectors/services/services_test_support.h"

namespace sorbel::services_testing {
namespace {

const std::string kVectorPageCap =
    " page limit after {} row(s); more data may remain upstream. Raise the 'maxPages' property to pull the complete "
    "result set (maxPages is a runaway safety cap, not a hard maximum).";

std::string vector_page_cap(const std::string& word, int cap, int rows) {
  std::string tail = kVectorPageCap;
  tail.replace(tail.find("{}"), 2, std::to_string(rows));
  return word + ": reached the maxPages=" + std::to_string(cap) + tail;
}

// ---- Qdrant ----

// `count` points {id i, payload {name}, vector}; the cursor is the next point's id.
ScriptedReply qdrant_scroll(const ScriptedRequest& req, int count) {
  const Json body = Json::parse(req.body);
  const int limit = body.at("limit").get<int>();
  const int start = body.contains("offset") ? body["offset"].get<int>() : 0;
  Json points = Json::array();
  for (int i = start; i < count && i < start + limit; ++i)
    points.push_back(Json{{"id", i}, {"payload", {{"name", "p" + std::to_string(i)}}}, {"vector", {0.5, i}}});
  Json next = start + limit < count ? Json(start + limit) : Json(nullptr);
  return ScriptedReply{
      .body = Json{{"result", {{"points", points}, {"next_page_offset", next}}}, {"status", "ok"}, {"time", 0.001}}
                  .dump()};
}

Json qdrant_settings(const ScriptedHttpPeer& peer, int max_pages) {
  return Json{{"node_id", "pts"}, {"cluster_url", peer.base_url() + "/"}, {"collection", "my docs/v2"},
              {"api_key", "qk-never-shown"}, {"page_size", 100}, {"max_pages", max_pages}, {"with_vector", false}};
}

TEST(QdrantSource, ScrollsUntilTheCursorEndsAndFailsAtTheCapWhileOneRemains) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) { return qdrant_scroll(req, 250); });
  StageRun run;
  auto r = run.call("run_qdrant_source", qdrant_settings(peer, 3), "pts");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "qdrant: materialized 250 points into pts");
  EXPECT_EQ(run.rows("SELECT count(*) AS n, sum(id) AS ids FROM pts"), Json::parse(R"([{"n":250,"ids":31125}])"));
  EXPECT_EQ(run.rows("SELECT * FROM pts WHERE id = 7"), Json::parse(R"([{"id":7,"name":"p7"}])"))
      << "vectors stay out unless asked for, even when the service sends them";
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"limit":100,"with_payload":true,"with_vector":false})");
  EXPECT_EQ(requests[1].body, R"({"limit":100,"with_payload":true,"with_vector":false,"offset":100})");
  EXPECT_EQ(requests[2].body, R"({"limit":100,"with_payload":true,"with_vector":false,"offset":200})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    // The collection is one path segment, whatever it holds.
    EXPECT_EQ(request.target, "/collections/my%20docs%2Fv2/points/scroll");
    EXPECT_EQ(request.header("api-key"), "qk-never-shown");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
  }

  peer.clear();
  StageRun capped;
  auto failed = capped.call("run_qdrant_source", qdrant_settings(peer, 2), "pts");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  EXPECT_EQ(failed.error().message(), vector_page_cap("qdrant", 2, 200));
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_TRUE(capped.rows("SELECT * FROM pts").is_string());
}

TEST(QdrantSource, RowsHoldTheIdThePayloadAndTheVectorWhenAskedFor) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"result":{"points":[
        {"id":"7b1e","payload":{"id":"own-id","title":"t"},"vector":[1,2]}],"next_page_offset":null}})"};
  });
  StageRun run;
  Json s = qdrant_settings(peer, 5);
  s["with_vector"] = true;
  s["api_key"] = "";
  ASSERT_TRUE(run.call("run_qdrant_source", s, "pts"));
  // A payload id takes the point id's place, in the id's position.
  EXPECT_EQ(run.rows("SELECT * FROM pts"), Json::parse(R"([{"id":"own-id","title":"t","vector":[1,2]}])"));
  EXPECT_EQ(peer.requests()[0].body, R"({"limit":100,"with_payload":true,"with_vector":true})");
  EXPECT_FALSE(peer.requests()[0].header("api-key")) << "an empty key sends no header";
}

// ---- Weaviate ----

// `count` objects with ids "id-000"..., listed after the id given.
ScriptedReply weaviate_list(const ScriptedRequest& req, int count) {
  int start = 0;
  int limit = 0;
  for (std::size_t at = 0; at <= req.query.size();) {
    std::size_t end = req.query.find('&', at);
    if (end == std::string::npos) end = req.query.size();
    const std::string pair = req.query.substr(at, end - at);
    if (pair.starts_with("limit=")) limit = std::stoi(pair.substr(6));
    if (pair.starts_with("after=id-")) start = std::stoi(pair.substr(9)) + 1;
    at = end + 1;
  }
  Json objects = Json::array();
  for (int i = start; i < count && i < start + limit; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id-%03d", i);
    objects.push_back(Json{{"class", "Article"}, {"id", id}, {"properties", {{"n", i}}}, {"vector", {0.1}}});
  }
  return ScriptedReply{.body = Json{{"objects", objects}, {"totalResults", objects.size()}}.dump()};
}

Json weaviate_settings(const ScriptedHttpPeer& peer) {
  return Json{{"node_id", "arts"}, {"endpoint", peer.base_url() + "//"}, {"class", "Article X"},
              {"api_key", "wk-never-shown"}, {"page_size", 100}, {"max_pages", 100}, {"with_vector", false}};
}

TEST(WeaviateSource, AFullLastPageIsFollowedByAnEmptyOne) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) { return weaviate_list(req, 100); });
  StageRun run;
  auto r = run.call("run_weaviate_source", weaviate_settings(peer), "arts");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "weaviate: materialized 100 objects into arts");
  EXPECT_EQ(run.rows("SELECT count(*) AS n, max(id) AS last, sum(n) AS total FROM arts"),
            Json::parse(R"([{"n":100,"last":"id-099","total":4950}])"));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/objects?class=Article%20X&limit=100");
  EXPECT_EQ(requests[1].target, "/v1/objects?class=Article%20X&limit=100&after=id-099");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer wk-never-shown");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");

  peer.clear();
  StageRun vectors;
  Json s = weaviate_settings(peer);
  s["with_vector"] = true;
  s["page_size"] = 40;
  ASSERT_TRUE(vectors.call("run_weaviate_source", s, "arts"));
  EXPECT_EQ(peer.request_count(), 3u);
  EXPECT_EQ(peer.requests()[2].target, "/v1/objects?class=Article%20X&limit=40&include=vector&after=id-079");
  EXPECT_EQ(vectors.rows("SELECT id, n, vector FROM arts WHERE n = 3"),
            Json::parse(R"([{"id":"id-003","n":3,"vector":[0.1]}])"));
}

TEST(WeaviateSource, ObjectIdsThatAreNotTextAndAnswersWithoutObjects) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // answered in order; the last repeats
    const char* rows;                // landed rows, or null
    const char* error;               // or the error
  };
  const Case cases[] = {
      // Page size 2 below. An object without a text id lands without one; a short page ends.
      {"id_not_text", {R"({"objects":[{"id":5,"properties":{"n":1}}]})"}, R"([{"n":1}])", nullptr},
      // A full page is continued after its last object that has an id.
      {"last_text_id",
       {R"({"objects":[{"id":"a","properties":{"n":1}},{"id":7,"properties":{"n":2}}]})",
        R"({"objects":[]})"},
       R"([{"id":"a","n":1},{"id":null,"n":2}])", nullptr},
      {"full_page_without_ids", {R"({"objects":[{"properties":{"n":1}},{"id":null,"properties":{"n":2}}]})"},
       nullptr,
       "weaviate: a full page of 2 object(s) of class Article X holds no object id to continue after, so the "
       "objects after it cannot be listed (2 row(s) read so far)"},
      // A listing that leaves the list out has nothing more.
      {"no_objects_member",
       {R"({"objects":[{"id":"a","properties":{"n":1}},{"id":"b","properties":{"n":2}}]})", R"({"totalResults":0})"},
       R"([{"id":"a","n":1},{"id":"b","n":2}])", nullptr},
      {"error_member", {R"({"error":[{"message":"class not found"}]})"}, nullptr,
       R"(weaviate: the service reported an error: [{"message":"class not found"}])"},
      {"nothing_at_all", {R"({})"}, nullptr,
       "arts: query returned 0 records and no schema is declared to type an empty result"},
  };
  for (const Case& c : cases) {
    std::atomic<std::size_t> seen{0};
    ScriptedHttpPeer peer([&](const ScriptedRequest&) {
      const std::size_t i = std::min(seen++, c.pages.size() - 1);
      return ScriptedReply{.body = c.pages[i]};
    });
    StageRun run;
    Json s = weaviate_settings(peer);
    s["page_size"] = 2;
    auto r = run.call("run_weaviate_source", s, "arts");
    if (c.rows) {
      ASSERT_TRUE(r) << c.name << ": " << error_text(r);
      EXPECT_EQ(run.rows("SELECT * FROM arts ORDER BY n"), Json::parse(c.rows)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_TRUE(run.rows("SELECT * FROM arts").is_string()) << c.name;
    }
  }
}

// ---- Milvus ----

// `count` entities {id, title}, by limit and offset.
ScriptedReply milvus_query(const ScriptedRequest& req, int count) {
  const Json body = Json::parse(req.body);
  const int limit = body.at("limit").get<int>();
  const int offset = body.at("offset").get<int>();
  Json data = Json::array();
  for (int i = offset; i < count && i < offset + limit; ++i) data.push_back(Json{{"id", i + 1}, {"title", "t"}});
  return ScriptedReply{.body = Json{{"code", 200}, {"data", data}}.dump()};
}

Json milvus_settings(const ScriptedHttpPeer& peer) {
  return Json{{"node_id", "ents"}, {"endpoint", peer.base_url() + "/"}, {"collection", "docs"},
              {"api_key", "mk-never-shown"}, {"filter", "id > 0"}, {"output_fields", {"id", "title"}},
              {"page_size", 100}, {"max_pages", 100}};
}

TEST(MilvusSource, PagesByOffsetUntilAShortPage) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) { return milvus_query(req, 250); });
  StageRun run;
  auto r = run.call("run_milvus_source", milvus_settings(peer), "ents");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "milvus: materialized 250 points into ents");
  EXPECT_EQ(run.rows("SELECT count(*) AS n, sum(id) AS ids FROM ents"), Json::parse(R"([{"n":250,"ids":31375}])"));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].target, "/v1/vector/query");
    EXPECT_EQ(requests[i].body, R"({"collectionName":"docs","filter":"id > 0","outputFields":["id","title"],)"
                                R"("limit":100,"offset":)" + std::to_string(i * 100) + "}");
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer mk-never-shown");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
  }

  // No output fields: the member is left out, so the service returns its defaults.
  peer.clear();
  StageRun defaults;
  Json s = milvus_settings(peer);
  s["output_fields"] = Json::array();
  s["api_key"] = "";
  s["max_pages"] = 2;
  auto capped = defaults.call("run_milvus_source", s, "ents");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), vector_page_cap("milvus", 2, 200));
  EXPECT_EQ(peer.requests()[0].body, R"({"collectionName":"docs","filter":"id > 0","limit":100,"offset":0})");
  EXPECT_FALSE(peer.requests()[0].header("Authorization"));
}

TEST(MilvusSource, AnAnswerWithoutDataEndsPagingUnlessItCarriesAnErrorCode) {
  std::atomic<int> seen{0};
  std::string second = R"({"code":200})";
  ScriptedHttpPeer peer([&](const ScriptedRequest& req) {
    if (seen++ == 0) return milvus_query(req, 1000);
    return ScriptedReply{.body = second};
  });
  StageRun run;
  auto r = run.call("run_milvus_source", milvus_settings(peer), "ents");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "milvus: materialized 100 points into ents");

  seen = 0;
  second = R"({"code":1100,"message":"collection not loaded"})";
  StageRun failing;
  auto failed = failing.call("run_milvus_source", milvus_settings(peer), "ents");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  EXPECT_EQ(failed.error().message(), "milvus: the service reported an error: code 1100: collection not loaded");
  EXPECT_TRUE(failing.rows("SELECT * FROM ents").is_string());
}

// What the three share: a cap of 0 asks for nothing, status errors quote 300 characters and no
// key, a stopped run asks for no further page.
TEST(VectorSources, SharedLoopRules) {
  struct Store {
    const char* kind;
    const char* word;
    Json settings;
  };
  std::atomic<std::atomic<bool>*> cancel{nullptr};
  std::atomic<int> mode{0};  // 0: a full page; 1: a 503
  ScriptedHttpPeer peer([&](const ScriptedRequest& req) {
    if (std::atomic<bool>* flag = cancel.load()) *flag = true;
    if (mode == 1) return ScriptedReply{.status = 503, .body = std::string(298, 'b') + "ééé"};
    if (req.path.ends_with("/scroll")) return qdrant_scroll(req, 1000);
    if (req.path.ends_with("/query")) return milvus_query(req, 1000);
    return weaviate_list(req, 1000);
  });
  const Store stores[] = {{"run_qdrant_source", "qdrant", qdrant_settings(peer, 10)},
                          {"run_weaviate_source", "weaviate", weaviate_settings(peer)},
                          {"run_milvus_source", "milvus", milvus_settings(peer)}};
  for (const Store& store : stores) {
    StageRun run;
    const std::string relation = store.settings["node_id"];
    Json none = store.settings;
    none["max_pages"] = 0;
    peer.clear();
    cancel = nullptr;
    mode = 0;
    auto nothing = run.call(store.kind, none, relation);
    ASSERT_FALSE(nothing) << store.word;
    EXPECT_EQ(nothing.error().message(),
              relation + ": query returned 0 records and no schema is declared to type an empty result");
    EXPECT_EQ(peer.request_count(), 0u) << store.word;

    mode = 1;
    auto status = run.call(store.kind, store.settings, relation);
    ASSERT_FALSE(status) << store.word;
    EXPECT_TRUE(status.error().message().starts_with(std::string(store.word) + " HTTP 503 from " + peer.base_url()))
        << status.error().message();
    EXPECT_TRUE(status.error().message().ends_with(": " + std::string(298, 'b') + "éé")) << status.error().message();
    EXPECT_EQ(status.error().message().find("never-shown"), std::string::npos);

    peer.clear();
    mode = 0;
    cancel = run.ctx().cancel.get();
    auto stopped = run.call(store.kind, store.settings, relation);
    ASSERT_FALSE(stopped) << store.word;
    EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled) << store.word;
    EXPECT_EQ(peer.request_count(), 1u) << store.word;
    cancel = nullptr;
  }
}

}  // namespace
}  // namespace sorbel::services_testing
