// The Manticore source and sink against a scripted loopback peer: no Manticore Search server is
// packaged in Debian, so the peer plays the /search and /bulk endpoints of its HTTP JSON API and
// the tests compare the exact requests the stages send.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/connectors/services/search/requests.h"
#include "tests/connectors/services/services_test_support.h"

namespace sorbel::services_testing {
namespace {

// A table of `count` documents {"id": i}, paged by limit and offset.
ScriptedReply manticore_search_page(const ScriptedRequest& req, int count) {
  const Json body = Json::parse(req.body);
  const int limit = body.at("limit").get<int>();
  const int offset = body.at("offset").get<int>();
  Json hits = Json::array();
  for (int i = offset; i < count && i < offset + limit; ++i)
    hits.push_back(Json{{"_id", i + 1}, {"_score", 1}, {"_source", {{"id", i}}}});
  return ScriptedReply{.body = Json{{"took", 0}, {"timed_out", false}, {"hits", {{"total", count}, {"hits", hits}}}}.dump()};
}

std::vector<std::string> manticore_lines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at));
    at = end == std::string::npos ? body.size() : end + 1;
  }
  return lines;
}

Json manticore_source_settings(const ScriptedHttpPeer& peer, std::uint64_t limit) {
  return Json{{"node_id", "products"}, {"endpoint", peer.base_url() + "/"}, {"table", "products"},
              {"query", nullptr}, {"username", "user"}, {"password", nullptr},
              {"limit", limit}, {"max_pages", 100}};
}

Json manticore_sink_settings(const ScriptedHttpPeer& peer, std::uint64_t batch_size, const char* mode = "insert") {
  return Json{{"relation", "up"}, {"endpoint", peer.base_url() + "///"}, {"table", "products"}, {"mode", mode},
              {"username", "ann"}, {"password", "pw-never-shown"}, {"batch_size", batch_size}};
}

TEST(ManticoreSource, WindowsPastTheDefaultMatchCapAskForMaxMatches) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) { return manticore_search_page(req, 2500); });
  StageRun run;
  auto r = run.call("run_manticore_source", manticore_source_settings(peer, 1000), "products");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "manticore: materialized 2500 rows (3 page(s)) into products");
  EXPECT_EQ(run.rows("SELECT count(*) AS n, sum(id) AS total FROM products"),
            Json::parse(R"([{"n":2500,"total":3123750}])"));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"table":"products","query":{"match_all":{}},"limit":1000,"offset":0})");
  EXPECT_EQ(requests[1].body,
            R"({"table":"products","query":{"match_all":{}},"limit":1000,"offset":1000,"max_matches":2000})");
  EXPECT_EQ(requests[2].body,
            R"({"table":"products","query":{"match_all":{}},"limit":1000,"offset":2000,"max_matches":3000})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/search");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    // A user without a password signs in as "user:".
    EXPECT_EQ(request.header("Authorization"), "Basic dXNlcjo=");
  }

  peer.clear();
  StageRun wide;
  Json s = manticore_source_settings(peer, 1500);
  s["username"] = nullptr;
  s["query"] = R"({"match":{"title":"shoes"}})";
  ASSERT_TRUE(wide.call("run_manticore_source", s, "products"));
  ASSERT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(peer.requests()[0].body,
            R"({"table":"products","query":{"match":{"title":"shoes"}},"limit":1500,"offset":0,"max_matches":1500})");
  EXPECT_FALSE(peer.requests()[0].header("Authorization"));
}

TEST(ManticoreSource, AnErrorMemberEndsTheReadWhateverTheStatus) {
  struct Case {
    const char* name;
    const char* answer;
    const char* error;  // null: the read succeeds
  };
  const Case cases[] = {
      {"empty_text", R"({"error":"","hits":{"hits":[{"_source":{"id":1}}]}})", nullptr},
      {"null", R"({"error":null,"hits":{"hits":[{"_source":{"id":1}}]}})", nullptr},
      {"text", R"({"error":"unknown table 'products'"})", "Manticore search failed: unknown table 'products'"},
      {"object", R"({"error":{"type":"parse_error","reason":"bad"}})",
       R"(Manticore search failed: {"type":"parse_error","reason":"bad"})"},
      {"timed_out", R"({"timed_out":true,"hits":{"hits":[{"_source":{"id":1}}]}})",
       "manticore: the search timed out on the server, so its hits are incomplete (0 row(s) read before this page)"},
      {"no_hits", R"({"hits":{"hits":[]}})",
       "products: query returned 0 records and no schema is declared to type an empty result"},
  };
  for (const Case& c : cases) {
    ScriptedHttpPeer peer([&](const ScriptedRequest&) { return ScriptedReply{.body = c.answer}; });
    StageRun run;
    auto r = run.call("run_manticore_source", manticore_source_settings(peer, 10), "products");
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << error_text(r);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(run.rows("SELECT * FROM products").is_string()) << c.name;
  }
}

TEST(ManticoreSource, TheCapAndABadQueryFailBeforeLanding) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) { return manticore_search_page(req, 50); });
  StageRun run;
  Json capped = manticore_source_settings(peer, 10);
  capped["max_pages"] = 3;
  auto r = run.call("run_manticore_source", capped, "products");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("manticore: reached the maxPages=3 page limit after 30 row(s);"))
      << r.error().message();
  EXPECT_EQ(peer.request_count(), 3u);

  peer.clear();
  Json bad = manticore_source_settings(peer, 10);
  bad["query"] = "{\"match\":";
  auto config = run.call("run_manticore_source", bad, "products");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(config.error().message().starts_with("manticore: invalid query JSON: ")) << config.error().message();
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(ManticoreSink, SendsNdjsonBatchesOfOneActionPerRow) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.body = R"({"items":[],"errors":false})"}; });
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS id, 'n' || i AS name FROM range(2500) t(i) ORDER BY i;");
  auto r = run.call("run_manticore_sink", manticore_sink_settings(peer, 1000), "snk");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "manticore: inserted 2500 rows into products (3 request(s))");

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/bulk");
    EXPECT_EQ(request.header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Basic YW5uOnB3LW5ldmVyLXNob3du");
    EXPECT_TRUE(request.body.ends_with("\n"));
    sizes.push_back(manticore_lines(request.body).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(manticore_lines(requests[0].body)[0], R"({"insert":{"table":"products","doc":{"id":0,"name":"n0"}}})");
  EXPECT_EQ(manticore_lines(requests[2].body)[499],
            R"({"insert":{"table":"products","doc":{"id":2499,"name":"n2499"}}})");

  // Replace mode names its action after itself; a batch size of 0 sends one row per request.
  peer.clear();
  run.sql("CREATE OR REPLACE TABLE up AS SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (3, 'c')) t(id, name);");
  auto replaced = run.call("run_manticore_sink", manticore_sink_settings(peer, 0, "replace"), "snk");
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(*replaced, "manticore: replaced 3 rows into products (3 request(s))");
  ASSERT_EQ(peer.request_count(), 3u);
  EXPECT_EQ(peer.requests()[1].body, "{\"replace\":{\"table\":\"products\",\"doc\":{\"id\":2,\"name\":\"b\"}}}\n");
}

TEST(ManticoreSink, AnEmptyUpstreamSendsNothingAndThePreReadSqlComesFirst) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.body = R"({"errors":false})"}; });
  StageRun run;
  run.sql("CREATE TABLE up (id INTEGER);");
  auto r = run.call("run_manticore_sink", manticore_sink_settings(peer, 10), "snk");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "manticore: inserted 0 rows into products (0 request(s))");
  EXPECT_EQ(peer.request_count(), 0u);

  // The run's pre-read statements run in front of the read, in the same DuckDB session.
  Json s = manticore_sink_settings(peer, 10);
  s["relation"] = "staged";
  auto staged = run.call("run_manticore_sink", s, "snk", "CREATE TEMP VIEW staged AS SELECT 42 AS id; ");
  ASSERT_TRUE(staged) << staged.error().display();
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].body, "{\"insert\":{\"table\":\"products\",\"doc\":{\"id\":42}}}\n");
}

// A batch the server did not take as a whole ends the sink; what it says of why is quoted.
TEST(ManticoreSink, ARejectedBatchFailsWithTheServersReasons) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::string message;
  };
  const std::string prefix =
      "Manticore rejected part of a /bulk batch (1000 row(s) sent so far, none of this batch is guaranteed "
      "written): ";
  const std::string long_answer = R"({"errors":true,"note":")" + std::string(400, 'z') + R"("})";
  const Case cases[] = {
      {"item_errors", 200,
       R"({"items":[{"insert":{"_id":1,"status":201}},{"insert":{"error":"duplicate id '5'"}},)"
       R"({"insert":{"error":{"type":"mapper","reason":"bad field"}}}],"errors":true})",
       prefix + R"(duplicate id '5'; {"type":"mapper","reason":"bad field"})"},
      {"answer_error", 200, R"({"items":[{"insert":{"error":"x"}}],"errors":true,"error":"table products absent"})",
       prefix + "table products absent"},
      {"no_detail", 200, long_answer, prefix + long_answer.substr(0, 300)},
      {"not_json", 200, "OK",
       "Manticore /bulk answer is not JSON (1000 row(s) sent so far, none of this batch is guaranteed written): "
       "Failed to read JSON: "},
      {"status", 409, "conflict", "Manticore HTTP 409 from {url}: conflict"},
  };
  for (const Case& c : cases) {
    std::atomic<int> seen{0};
    ScriptedHttpPeer peer([&](const ScriptedRequest&) {
      if (seen++ == 0) return ScriptedReply{.body = R"({"items":[],"errors":false})"};
      return ScriptedReply{.status = c.status, .body = c.answer};
    });
    StageRun run;
    run.sql("CREATE TABLE up AS SELECT i AS id FROM range(2500) t(i) ORDER BY i;");
    auto r = run.call("run_manticore_sink", manticore_sink_settings(peer, 1000), "snk");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Query) << c.name;
    std::string expected = c.message;
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, peer.base_url() + "/bulk");
    if (std::string(c.name) == "not_json")
      EXPECT_TRUE(r.error().message().starts_with(expected)) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), expected) << c.name;
    EXPECT_EQ(r.error().message().find("never-shown"), std::string::npos) << c.name;
    EXPECT_EQ(peer.request_count(), 2u) << c.name << ": nothing is sent after the rejected batch";
  }
}

TEST(ManticoreSink, ACancelledRunSendsNoFurtherBatch) {
  StageRun run;
  std::atomic<bool>& cancel = *run.ctx().cancel;
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    cancel = true;
    return ScriptedReply{.body = R"({"errors":false})"};
  });
  run.sql("CREATE TABLE up AS SELECT i AS id FROM range(30) t(i);");
  auto r = run.call("run_manticore_sink", manticore_sink_settings(peer, 10), "snk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST(ManticoreBulkErrors, YieldsTheErrorOfEachItemsAction) {
  struct Case {
    const char* name;
    const char* items;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"second_of_three", R"([{"index":{"_id":1}},{"index":{"error":"boom"}},{"index":{"_id":3}}])", {"boom"}},
      {"non_text_error", R"([{"replace":{"error":{"code":7}}},{"insert":{"error":12}}])", {R"({"code":7})", "12"}},
      // Only the first member of an item is its action.
      {"first_member_only", R"([{"insert":{"_id":1},"other":{"error":"hidden"}}])", {}},
      {"odd_shapes", R"([null, 3, "x", {}, {"insert":"error"}, [{"insert":{"error":"in array"}}]])", {}},
      {"not_an_array", R"({"insert":{"error":"x"}})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(manticore_bulk_errors(Json::parse(c.items)), c.errors) << c.name;
}

}  // namespace
}  // namespace sorbel::services_testing
