// The Elasticsearch/OpenSearch source against a scripted loopback peer: no Elasticsearch or
// OpenSearch server is packaged in Debian, so the peer plays an index of numbered documents
// and the tests compare the exact search requests the stage sends.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/base/url/percent_encoding.h"
#include "engine/connectors/services/search/requests.h"
#include "tests/connectors/services/services_test_support.h"

namespace sorbel::services_testing {
namespace {

// An index of `count` documents {"n": i}; pages by from and size, or after the sort value [i].
ScriptedReply elastic_index_page(const ScriptedRequest& req, int count) {
  const Json body = Json::parse(req.body);
  const int size = body.at("size").get<int>();
  int start = body.contains("from") ? body["from"].get<int>() : 0;
  if (body.contains("search_after")) start = body["search_after"][0].get<int>() + 1;
  Json hits = Json::array();
  for (int i = start; i < count && i < start + size; ++i)
    hits.push_back(Json{{"_index", "orders"}, {"_id", std::to_string(i)}, {"_source", {{"n", i}}}, {"sort", {i}}});
  Json answer{{"took", 1},
              {"timed_out", false},
              {"_shards", {{"total", 1}, {"successful", 1}, {"failed", 0}}},
              {"hits", {{"total", {{"value", count}}}, {"hits", hits}}}};
  return ScriptedReply{.body = answer.dump()};
}

class ElasticSource : public testing::Test {
 protected:
  Json settings(const ScriptedHttpPeer& peer) const {
    return Json{{"node_id", "docs"}, {"endpoint", peer.base_url() + "//"}, {"index", "orders"},
                {"api_key", "k-never-shown"}, {"query", nullptr}, {"sort", nullptr},
                {"size", 1000}, {"max_pages", 100}};
  }
  Json landed() { return run_.rows("SELECT count(*) AS n, sum(n) AS total FROM docs"); }

  StageRun run_;
};

TEST_F(ElasticSource, FromAndSizeReads2500DocumentsInPagesOf1000) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) { return elastic_index_page(req, 2500); });
  auto r = run_.call("run_elastic_source", settings(peer), "docs");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "elastic: materialized 2500 rows (3 page(s), from+size) into docs");
  EXPECT_EQ(landed(), Json::parse(R"([{"n":2500,"total":3123750}])"));

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  const char* bodies[] = {R"({"query":{"match_all":{}},"size":1000,"from":0})",
                          R"({"query":{"match_all":{}},"size":1000,"from":1000})",
                          R"({"query":{"match_all":{}},"size":1000,"from":2000})"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/orders/_search") << "the endpoint's trailing slashes are dropped";
    EXPECT_EQ(requests[i].body, bodies[i]);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].header("Accept"), "application/json");
    EXPECT_EQ(requests[i].header("Authorization"), "ApiKey k-never-shown");
  }
}

TEST_F(ElasticSource, SearchAfterAsksEachPageAfterTheLastHitsSortValues) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) { return elastic_index_page(req, 2500); });
  Json s = settings(peer);
  s["sort"] = Json::parse(R"([{"n":"asc"}])");
  s["query"] = R"({"range":{"n":{"gte":0}}})";
  s["api_key"] = nullptr;
  auto r = run_.call("run_elastic_source", s, "docs");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "elastic: materialized 2500 rows (3 page(s), search_after) into docs");
  EXPECT_EQ(landed(), Json::parse(R"([{"n":2500,"total":3123750}])"));

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"query":{"range":{"n":{"gte":0}}},"size":1000,"sort":[{"n":"asc"}]})");
  EXPECT_EQ(requests[1].body,
            R"({"query":{"range":{"n":{"gte":0}}},"size":1000,"sort":[{"n":"asc"}],"search_after":[999]})");
  EXPECT_EQ(requests[2].body,
            R"({"query":{"range":{"n":{"gte":0}}},"size":1000,"sort":[{"n":"asc"}],"search_after":[1999]})");
  EXPECT_FALSE(requests[0].header("Authorization")) << "no key, no Authorization header";
}

TEST_F(ElasticSource, AFullLastPageNeedsOneMoreRequestAndTheCapFailsWithoutLanding) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) { return elastic_index_page(req, 2000); });
  auto r = run_.call("run_elastic_source", settings(peer), "docs");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "elastic: materialized 2000 rows (3 page(s), from+size) into docs");
  EXPECT_EQ(peer.request_count(), 3u) << "a full page never ends paging by itself";

  run_.sql("DROP TABLE docs;");
  peer.clear();
  Json capped = settings(peer);
  capped["max_pages"] = 2;
  auto failed = run_.call("run_elastic_source", capped, "docs");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  EXPECT_EQ(failed.error().message(),
            "elastic: reached the maxPages=2 page limit after 2000 row(s); more data may remain upstream. Raise the "
            "'maxPages' property to pull the complete result set (maxPages is a runaway safety cap, not a hard "
            "maximum).");
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_TRUE(run_.rows("SELECT * FROM docs").is_string()) << "a failed read lands nothing";
}

TEST_F(ElasticSource, AHitWithoutSourceLandsAsAnEmptyRow) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"hits":{"hits":[{"_id":"a","_source":{"n":1,"tag":"x"}},{"_id":"b"}]}})"};
  });
  auto r = run_.call("run_elastic_source", settings(peer), "docs");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(run_.rows("SELECT n, tag FROM docs ORDER BY n NULLS LAST"),
            Json::parse(R"([{"n":1,"tag":"x"},{"n":null,"tag":null}])"));
}

// Answers that must fail the read, each with its text; none of them lands a row.
struct ElasticFault {
  const char* name;
  int status;
  std::string body;
  bool search_after;
  ErrorKind kind;
  std::string message;  // "{url}" stands for the search URL
  std::size_t requests;
};

class ElasticFaults : public testing::TestWithParam<ElasticFault> {};

TEST_P(ElasticFaults, FailClearly) {
  const ElasticFault& c = GetParam();
  StageRun run;
  // Pages hold one hit. A fault of the second request comes after a full first page.
  std::atomic<int> seen{0};
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    if (seen++ == 0 && c.requests == 2)
      return ScriptedReply{.body = R"({"hits":{"hits":[{"_source":{"n":0},"sort":[0]}]}})"};
    return ScriptedReply{.status = c.status, .body = c.body};
  });
  const std::string url = peer.base_url() + "/orders/_search";
  Json s{{"node_id", "docs"}, {"endpoint", "http://ann:pw-never-shown@127.0.0.1:" + std::to_string(peer.port())},
         {"index", "orders"}, {"api_key", "k-never-shown"}, {"size", 1}, {"max_pages", 10}};
  if (c.search_after) s["sort"] = Json::parse(R"([{"n":"asc"}])");
  if (std::string(c.name) == "query_not_json") s["query"] = "{match_all";
  auto r = run.call("run_elastic_source", s, "docs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), c.kind);
  std::string expected = c.message;
  if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
  if (expected.ends_with("*")) {
    expected.pop_back();
    EXPECT_TRUE(r.error().message().starts_with(expected)) << r.error().message();
  } else {
    EXPECT_EQ(r.error().message(), expected);
  }
  EXPECT_EQ(r.error().message().find("never-shown"), std::string::npos);
  EXPECT_EQ(peer.request_count(), c.requests);
  EXPECT_TRUE(run.rows("SELECT * FROM docs").is_string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElasticFaults,
    testing::Values(
        ElasticFault{"unauthorized", 401, std::string(290, 'u') + "ééééééééééééééé", false, ErrorKind::Query,
                     "Elastic HTTP 401 from {url}: " + std::string(290, 'u') + "éééééééééé", 1},
        ElasticFault{"not_json", 200, "<html>proxy</html>", false, ErrorKind::Query,
                     "Elastic response not JSON: Failed to read JSON: *", 1},
        ElasticFault{"query_not_json", 200, "{}", false, ErrorKind::Config, "elastic: invalid query JSON: *", 0},
        ElasticFault{"no_hits", 200, R"({"hits":{"hits":[]}})", false, ErrorKind::Query,
                     "docs: query returned 0 records and no schema is declared to type an empty result", 1},
        ElasticFault{"failed_shards", 200,
                     R"({"_shards":{"total":3,"successful":2,"failed":1,"failures":[{"reason":"node left"}]},)"
                     R"("hits":{"hits":[{"_source":{"n":1}}]}})",
                     false, ErrorKind::Query,
                     R"(elastic: 1 of 3 shard(s) failed to answer the search, so its hits are incomplete: )"
                     R"([{"reason":"node left"}])",
                     2},
        ElasticFault{"server_timeout", 200, R"({"timed_out":true,"hits":{"hits":[{"_source":{"n":1}}]}})", false,
                     ErrorKind::Query,
                     "elastic: the search timed out on the server, so its hits are incomplete (1 row(s) read before "
                     "this page)",
                     2},
        ElasticFault{"full_page_without_sort", 200, R"({"hits":{"hits":[{"_source":{"n":1}}]}})", true,
                     ErrorKind::Query,
                     "elastic: the last hit of a full search_after page carries no sort values, so the pages after "
                     "it cannot be asked for (2 row(s) read so far)",
                     2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElasticSource, ACancelledRunAsksForNoFurtherPage) {
  std::atomic<bool>& cancel = *run_.ctx().cancel;
  ScriptedHttpPeer peer([&](const ScriptedRequest& req) {
    cancel = true;  // the run is stopped while the first page is on its way
    return elastic_index_page(req, 2500);
  });
  auto r = run_.call("run_elastic_source", settings(peer), "docs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(peer.request_count(), 1u);
  cancel = false;
  EXPECT_TRUE(run_.rows("SELECT * FROM docs").is_string());
}

TEST(SearchPathSegment, KeepsANameInsideItsSegment) {
  struct Case {
    const char* name;
    const char* keep;
    const char* segment;
  };
  const Case cases[] = {
      {"orders-2024.01", "", "orders-2024.01"},
      {"logs-*,metrics", "*,:", "logs-*,metrics"},
      {"remote:logs", "*,:", "remote:logs"},
      {"a/b?c#d", "*,:", "a%2Fb%3Fc%23d"},
      {"..", "*,:", "%2E%2E"},
      {"my collection", "", "my%20collection"},
      {"caf\xc3\xa9", "", "caf%C3%A9"},
      {"100%", "", "100%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode_path_segment(c.name, c.keep), c.segment) << c.name;

  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.body = R"({"hits":{"hits":[{"_source":{"n":1}}]}})"}; });
  StageRun run;
  auto r = run.call("run_elastic_source",
                    Json{{"node_id", "docs"}, {"endpoint", peer.base_url()}, {"index", "../_all?x"}, {"size", 10}},
                    "docs");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(peer.requests().at(0).target, "/..%2F_all%3Fx/_search");
}

TEST(SearchRequest, AnAnswerPastTheCapFailsAsATransportError) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.body = std::string(5000, 'x')}; });
  HttpRequest request;
  request.url = peer.base_url() + "/big";
  auto r = send_search_request(request, kQdrantHttpWords, nullptr, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "qdrant transport to " + peer.base_url() + "/big: the answer is larger than 4096 bytes");
  auto fits = send_search_request(request, kQdrantHttpWords, nullptr, 5000);
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(fits->body.size(), 5000u);
}

}  // namespace
}  // namespace sorbel::services_testing
