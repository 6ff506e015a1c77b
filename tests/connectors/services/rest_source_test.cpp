// The REST source stage against a scripted loopback HTTP peer (tests/support/scripted_http_peer.h):
// no REST API or OAuth token server is packaged here, so the peer plays both, records every
// request exactly and answers from each test's script. The rows land in a real run database.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/base64_text.h"
#include "engine/base/json/text.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/connectors/services/oauth_token.h"
#include "engine/connectors/services/rest/paging.h"
#include "engine/connectors/services/rest/source.h"
#include "engine/connectors/services/rest/source_mark.h"
#include "engine/state/state_piece.h"
#include "tests/connectors/services/services_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel::services_testing {
namespace {

using testing_util::ScopedEnv;

// Calls the source as the run loop does: the pipeline's name and the run's pending state.
struct RestRun {
  // Supplies the run context and the database, which live as long as this object. Several calls on
  // one RestRun therefore see the same tables.
  StageRun stage;
  // Receives the marks that a call proposes. Nothing here is written to the workspace until a test
  // passes it to commit_pending_state.
  PendingState pending;
  // Names the folder under which the incremental mark is kept, as in state/orders/src.json.
  std::optional<std::string> pipeline = "orders";

  // Looks the executor up by its kind name and runs it on `settings`, giving back the stage's
  // summary line or its error. `relation` serves both as the node id and as the table the rows
  // land in.
  Result<std::string> call(const Json& settings, const std::string& relation = "src") {
    const NativeKind* row = find_native_kind("run_rest_source");
    EXPECT_NE(row, nullptr);
    // A named local, like plan_stage, so that both outlast the native call that is handed them.
    JsonValue boxed(settings);
    PlanStage plan_stage;
    plan_stage.node_id = relation;
    // The pipeline name and the pending state go in by address, so what the source proposes is
    // visible in `pending` after the call returns.
    NativeCall native{stage.ctx(), stage.database(), {}, plan_stage, boxed, relation, &pipeline, &pending, nullptr};
    return native_executor(*row)(native);
  }
  Json rows(const std::string& sql) { return stage.rows(sql); }
  // Tells a missing table by the query failing: a count that works gives an array of rows, a
  // failed one does not. The name is put into the SQL unquoted, so it has to be a plain
  // identifier.
  bool has_table(const std::string& name) {
    return stage.rows("SELECT count(*) AS n FROM " + name).is_array();
  }
};

// The settings the compiler writes for a plain GET of `url`, with `extra` merged over them.
Json rest_settings(const std::string& url, const Json& extra = Json::object()) {
  // Lists the full settings record, so a test can state just what differs. The defaults describe
  // one unpaged request, one at a time, whose answer is itself the array of records.
  Json s = {{"node_id", "src"},
            {"http", nullptr},
            {"parent_relation", nullptr},
            {"url_template", nullptr},
            {"parent_key_column", nullptr},
            {"incremental_field", nullptr},
            {"incremental_initial", ""},
            {"on_parent_error", "fail"},
            {"url", url},
            {"method", "GET"},
            {"headers", Json::array()},
            {"body", nullptr},
            {"response_path", ""},
            {"paging", {{"kind", "none"}}},
            {"raw_response_destination", ""},
            {"oauth", nullptr},
            {"columns", nullptr},
            {"max_requests", 1000},
            {"concurrency", 1},
            {"max_pages", 100},
            {"checkpoint", false},
            {"xml_response", false},
            {"response_metadata", false}};
  // Replaces whole top-level members and does not merge nested ones. A test that passes "paging"
  // or "oauth" must therefore give that object complete.
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// A page of `n` rows numbered from `first`.
std::string numbered_page(int first, int n) {
  // Builds the array as text: first 100 and n 2 give [{"id":100},{"id":101}], and n 0 gives [],
  // the empty page that ends some chains.
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) rows.push_back({{"id", first + i}});
  return json_to_compact(rows);
}

ScriptedReply json_reply(const Json& body, int status = 200) { return ScriptedReply{.status = status, .body = json_to_compact(body)}; }

// Path and query of the requests in the order they arrived, so a comparison checks the number, the
// order and the encoding of the requests at once.
std::vector<std::string> targets(const ScriptedHttpPeer& peer) {
  std::vector<std::string> out;
  for (const auto& r : peer.requests()) out.push_back(r.target);
  return out;
}

// The full failure text for the page cap, where `rows` counts what had been read before the stop,
// not what landed: nothing lands.
std::string page_cap_text(int cap, int rows) {
  return "rest: reached the maxPages=" + std::to_string(cap) + " page limit after " + std::to_string(rows) +
         " row(s); more data may remain upstream. Raise the 'maxPages' property to pull the complete result set "
         "(maxPages is a runaway safety cap, not a hard maximum).";
}

// ---- paging ----

struct PagingCase {
  // One paging kind played against a scripted server, with the requests it should cause and the
  // rows it should give.
  std::string name;
  Json paging;
  // Gets the peer's base URL as well as the request, because a body that carries an absolute next
  // link needs an address that is known only once the peer is listening.
  std::function<ScriptedReply(const ScriptedRequest&, const std::string& base)> script;
  // The exact requests expected, in order. Its length is also the page count expected in the
  // summary, so a final empty page counts as a page.
  std::vector<std::string> targets;
  int rows;
};

class RestPaging : public testing::TestWithParam<PagingCase> {};

// Runs the case with "/data" as the response path, which leaves room beside the records for
// cursors, totals and links. Both the requests and the row count are checked, since a chain can
// ask for the right pages and still lose rows.
TEST_P(RestPaging, FollowsPagesUntilTheAnswerShowsNoneRemain) {
  const PagingCase& c = GetParam();
  // Captured by reference and still empty while the peer is built. It is filled in before
  // run.call, and the script does not read it until a request comes.
  std::string base;
  ScriptedHttpPeer peer([&](const ScriptedRequest& req) { return c.script(req, base); });
  base = peer.base_url();
  RestRun run;
  auto r = run.call(rest_settings(base + "/items", {{"paging", c.paging}, {"response_path", "/data"}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(targets(peer), c.targets);
  EXPECT_EQ(run.rows("SELECT count(*) AS n FROM src")[0]["n"], c.rows);
  // For the first offset case this reads "rest: materialized 237 rows (3 page(s)) into src".
  EXPECT_EQ(*r, "rest: materialized " + std::to_string(c.rows) + " rows (" + std::to_string(c.targets.size()) +
                    " page(s)) into src");
}

// Puts the records under "data" beside the members of `extra`. A "data" member in `extra` would be
// overwritten.
ScriptedReply data_page(int first, int n, Json extra = Json::object()) {
  Json body = extra;
  body["data"] = Json::parse(numbered_page(first, n));
  return json_reply(body);
}

// Between them the cases cover the ways a chain ends: a short page, an empty page, a total already
// reached, an empty cursor, a null link and a missing Link header.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RestPaging,
    testing::Values(
        // 100, 100, 37: a short page is the last; the first request carries no offset.
        PagingCase{"offset_short_last_page",
                   {{"kind", "offset"}, {"offset_param", "offset"}, {"total_count_path", nullptr}, {"page_size", 100}},
                   [](const ScriptedRequest& r, const std::string&) {
                     // No query means the first page, as the first offset request is sent without
                     // the parameter.
                     if (r.query.empty()) return data_page(0, 100);
                     if (r.query == "offset=100") return data_page(100, 100);
                     // 37 records are fewer than the page size of 100, so no request for offset
                     // 237 follows.
                     return data_page(200, 37);
                   },
                   {"/items", "/items?offset=100", "/items?offset=200"},
                   237},
        // A server that ignores the page size and answers 5 records a page: the offset moves by
        // the records received, so no record is asked for twice (12 records, 12 rows).
        PagingCase{"offset_pages_longer_than_the_page_size",
                   {{"kind", "offset"}, {"offset_param", "offset"}, {"total_count_path", nullptr}, {"page_size", 2}},
                   [](const ScriptedRequest& r, const std::string&) {
                     // Cuts off "offset=", which is seven characters, and reads the number after
                     // it.
                     const int from = r.query.empty() ? 0 : std::stoi(r.query.substr(7));
                     // Gives 5, 5, 2 and 0 records for offsets 0, 5, 10 and 12. The page at offset
                     // 10 holds 2 records, which equals the page size and so is not short; that is
                     // why a fourth request is needed to find the end.
                     return data_page(from, std::max(0, std::min(5, 12 - from)));
                   },
                   {"/items", "/items?offset=5", "/items?offset=10", "/items?offset=12"},
                   12},
        // Full pages, but the total count (a string) says two pages hold everything.
        PagingCase{"offset_total_count",
                   {{"kind", "offset"}, {"offset_param", "skip"}, {"total_count_path", "/meta/total"}, {"page_size", 2}},
                   [](const ScriptedRequest& r, const std::string&) {
                     // The total comes as the text " 4 ", spaces included, and must still be read
                     // as the number 4. After two pages of 2 the total is reached, so the full
                     // second page leads to no third request.
                     return data_page(r.query.empty() ? 0 : 2, 2, {{"meta", {{"total", " 4 "}}}});
                   },
                   {"/items", "/items?skip=2"},
                   4},
        // The cursor is percent-encoded; an empty cursor ends the chain.
        PagingCase{"cursor_until_empty",
                   {{"kind", "cursor"}, {"cursor_path", "/next_cursor"}, {"cursor_param", "after"}},
                   [](const ScriptedRequest& r, const std::string&) {
                     // The space and the slash in this cursor would change the URL if sent raw;
                     // they go out as %20 and %2F.
                     if (r.query.empty()) return data_page(0, 2, {{"next_cursor", "a b/c"}});
                     return data_page(2, 1, {{"next_cursor", ""}});
                   },
                   {"/items", "/items?after=a%20b%2Fc"},
                   3},
        // Page numbers from the start page; the first empty page ends the chain.
        PagingCase{"page_until_empty",
                   {{"kind", "page"}, {"page_param", "p"}, {"start_page", 0}},
                   [](const ScriptedRequest& r, const std::string&) {
                     // Pages 0 and 1 give 3 records each and page 2 none. The two full pages hold
                     // the same ids, yet 6 rows are expected, so the source does not drop
                     // duplicates.
                     return r.query == "p=2" ? data_page(0, 0) : data_page(0, 3);
                   },
                   {"/items?p=0", "/items?p=1", "/items?p=2"},
                   6},
        // A relative Link target is resolved against the page that gave it; rel="last" is not
        // followed, and "prev next" counts as next.
        PagingCase{"link_header_relative",
                   {{"kind", "link"}},
                   [](const ScriptedRequest& r, const std::string&) {
                     ScriptedReply reply = data_page(0, 1);
                     // Just the first page carries a Link header; its absence on the second page
                     // ends the chain.
                     if (r.query.empty())
                       reply.headers = {{"Link", R"(<?page=2>; rel="prev next", </items?page=9>; rel="last")"}};
                     return reply;
                   },
                   {"/items", "/items?page=2"},
                   2},
        // An absolute next URL in the body is followed as written.
        PagingCase{"next_url_in_body",
                   {{"kind", "nextUrl"}, {"next_url_path", "/links/next"}},
                   [](const ScriptedRequest& r, const std::string& base) {
                     // The next link leads to another path on the same server, so following it is
                     // not a matter of changing a query parameter.
                     if (r.path == "/items") return data_page(0, 2, {{"links", {{"next", base + "/more?k=1"}}}});
                     // A null next link ends the chain.
                     return data_page(2, 2, {{"links", {{"next", nullptr}}}});
                   },
                   {"/items", "/more?k=1"},
                   4}),
    [](const auto& info) { return info.param.name; });

// Rows from an incomplete read must not pass for the complete set, so reaching the cap is a
// failure and not a shortened result.
TEST(RestSource, APageCapReachedWhileMorePagesRemainFailsNamingTheRowsAndLandsNothing) {
  ScriptedHttpPeer peer([](const ScriptedRequest& r) {
    // Answers a full page whatever the offset, so the chain has no natural end. The reply is a
    // bare array, which matches the default empty response path.
    return ScriptedReply{.body = numbered_page(0, 100)};
  });
  RestRun run;
  auto r = run.call(rest_settings(
      peer.base_url() + "/items",
      {{"max_pages", 2},
       {"paging", {{"kind", "offset"}, {"offset_param", "offset"}, {"total_count_path", nullptr}, {"page_size", 100}}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  // Two pages of 100 were read before the cap stopped the third request, hence 200 rows.
  EXPECT_EQ(r.error().message(), page_cap_text(2, 200));
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_FALSE(run.has_table("src"));
}

// A loop would also run into the page cap in the end, but the advice there, to raise the cap,
// would be useless. The three cases show that a repeated URL is recognised before it is fetched
// again.
TEST(RestSource, PagingThatLeadsBackToAPageAlreadyReadFailsAsALoopNotAsThePageCap) {
  struct Case {
    const char* name;
    Json paging;
    std::function<ScriptedReply(const ScriptedRequest&, const std::string& base)> script;
    std::string looped_to;  // the target the failure names
    // How many requests are made before the loop is noticed. As the scripts send one record a
    // page, the same number serves as the page number and the row count in the expected message.
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      // The second page's next link names the first page again.
      {"next_url_back_to_the_first_page",
       {{"kind", "nextUrl"}, {"next_url_path", "/next"}},
       [](const ScriptedRequest& r, const std::string& base) {
         // The first page links to "?p=2" and that page links back to "/items", so the return is
         // noticed after 2 requests.
         return data_page(0, 1, {{"next", r.query.empty() ? base + "/items?p=2" : base + "/items"}});
       },
       "/items", 2},
      // A Link header that names the page it came with.
      {"link_to_itself",
       {{"kind", "link"}},
       [](const ScriptedRequest&, const std::string&) {
         ScriptedReply reply = data_page(0, 1);
         // The link leads to the URL just read, so one request is enough to see the loop.
         reply.headers = {{"Link", "</items>; rel=\"next\""}};
         return reply;
       },
       "/items", 1},
      // A cursor that never changes.
      {"cursor_that_repeats",
       {{"kind", "cursor"}, {"cursor_path", "/c"}, {"cursor_param", "after"}},
       [](const ScriptedRequest&, const std::string&) { return data_page(0, 1, {{"c", "same"}}); },
       "/items?after=same", 2},
  };
  // A fresh peer and run for each case, so request counts and tables do not carry over from one to
  // the next.
  for (const Case& c : cases) {
    std::string base;
    ScriptedHttpPeer peer([&](const ScriptedRequest& req) { return c.script(req, base); });
    base = peer.base_url();
    RestRun run;
    // A cap of 50 lies far above the 2 requests made at most, so the page cap cannot be what stops
    // these reads.
    auto r = run.call(rest_settings(base + "/items", {{"paging", c.paging}, {"response_path", "/data"}, {"max_pages", 50}}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_EQ(r.error().message(),
              "rest: the server's paging loops: page " + std::to_string(c.requests) + " links back to " + base +
                  c.looped_to + ", which this read has already fetched, after " + std::to_string(c.requests) +
                  " row(s). Raising 'maxPages' will not help; check the paging settings against the API.")
        << c.name;
    // Shows that the URL named in the message was not requested a second time.
    EXPECT_EQ(peer.request_count(), c.requests) << c.name;
    EXPECT_FALSE(run.has_table("src")) << c.name;
  }
}

// The bad answers share one peer and one run, told apart by path, so the check for the table at
// the end covers all four failed calls.
TEST(RestSource, BadAnswersFailClearlyAndLandNothing) {
  // Longer than the 300 characters of a body that the HTTP error quotes, to show that the quote is
  // cut.
  std::string long_body(400, 'x');
  ScriptedHttpPeer peer([&](const ScriptedRequest& r) {
    // Status 200 with a page of HTML, as a busy front end may send: the status alone does not make
    // an answer usable.
    if (r.path == "/html") return ScriptedReply{.body = "<html>busy</html>", .content_type = "text/html"};
    if (r.path == "/gone") return ScriptedReply{.status = 404, .body = long_body};
    // 100000 open brackets: a reader that recursed without a limit could exhaust the stack here.
    if (r.path == "/deep") return ScriptedReply{.body = std::string(100000, '[')};
    // Two good pages, then one that is not JSON: the good ones are not landed either.
    if (r.query.empty()) return ScriptedReply{.body = R"({"data":[{"id":1}],"next":"?p=2"})"};
    return ScriptedReply{.body = "not json"};
  });
  RestRun run;
  auto html = run.call(rest_settings(peer.base_url() + "/html"));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind(), ErrorKind::Query);
  // Only the start is compared, because the rest is the JSON reader's own wording.
  EXPECT_TRUE(html.error().message().starts_with("REST response not JSON: Failed to read JSON: "))
      << html.error().message();

  auto gone = run.call(rest_settings(peer.base_url() + "/gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "REST HTTP 404 from " + peer.base_url() + "/gone: " + std::string(300, 'x'));

  // Nesting past the reader's limit is refused, not walked into the stack.
  auto deep = run.call(rest_settings(peer.base_url() + "/deep"));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().starts_with("REST response not JSON: ")) << deep.error().message();

  // The next link "?p=2" is relative and resolves against /items, so the second request reaches
  // the script's last line and gets text that is not JSON.
  auto second = run.call(rest_settings(peer.base_url() + "/items",
                                       {{"response_path", "/data"}, {"paging", {{"kind", "nextUrl"}, {"next_url_path", "/next"}}}}));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("REST response not JSON: ")) << second.error().message();
  EXPECT_FALSE(run.has_table("src"));
}

// With no record there is nothing from which to infer column names and types, so a table can be
// made only if the node declares them. The same empty answer is tried both ways.
TEST(RestSource, AnAnswerWithNoRecordsFailsUnlessColumnsAreDeclared) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.body = R"({"data":[]})"}; });
  RestRun run;
  auto bare = run.call(rest_settings(peer.base_url() + "/x", {{"response_path", "/data"}}));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "src: query returned 0 records and no schema is declared to type an empty result");
  // One declared column is enough: the call succeeds and leaves a table with no rows.
  auto typed = run.call(rest_settings(peer.base_url() + "/x",
                                      {{"response_path", "/data"},
                                       {"columns", Json::array({{{"name", "id"}, {"type", "int64"}, {"nullable", true}}})}}));
  ASSERT_TRUE(typed) << typed.error().display();
  EXPECT_EQ(run.rows("SELECT count(*) AS n FROM src")[0]["n"], 0);
}

TEST(RestSource, RecordsPassedOnAsTextReadAsTheirValuesDo) {
  // Pretty-printed records, a line break inside a string, and a repeated key (whose later value
  // counts): each lands as the value the answer holds.
  ScriptedHttpPeer peer([](const ScriptedRequest& r) {
    if (r.path == "/pretty")
      return ScriptedReply{.body = "{\"data\": [\n  {\"id\": 1,\n   \"name\": \"a\\nb c\",\n   \"tags\": [1, 2]},\n"
                                   "  {\"id\": 2, \"name\": \"d\", \"tags\": []}\n]}"};
    return ScriptedReply{.body = R"({"data":[{"id":1,"name":"first","name":"second"}]})"};
  });
  RestRun run;
  ASSERT_TRUE(run.call(rest_settings(peer.base_url() + "/pretty", {{"response_path", "/data"}})));
  // The line break inside the string and the nested arrays must survive; an empty list stays a
  // list and does not become null.
  EXPECT_EQ(run.rows("SELECT id, name, tags FROM src ORDER BY id"),
            Json::parse(R"([{"id":1,"name":"a\nb c","tags":[1,2]},{"id":2,"name":"d","tags":[]}])"));
  // Lands in the same relation as the call before. The check after it finds a single row, so a
  // second call replaces the table and does not add to it.
  ASSERT_TRUE(run.call(rest_settings(peer.base_url() + "/repeated", {{"response_path", "/data"}})));
  EXPECT_EQ(run.rows("SELECT id, name FROM src"), Json::parse(R"([{"id":1,"name":"second"}])"));
}

// ---- fan-out over upstream rows ----

Json fan_out(const std::string& base, Json extra = Json::object()) {
  // Settings for one request per row of "users", with {id} filled from the row and the id stamped
  // on the records as the parent key. As in rest_settings, `extra` replaces whole members.
  Json s = rest_settings(base + "/users/{id}/orders", {{"url_template", base + "/users/{id}/orders"},
                                                       {"parent_relation", "users"},
                                                       {"parent_key_column", "id"},
                                                       {"response_path", "/orders"}});
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Ids run from 1 to n, since the end of range is exclusive: n 3 gives range(1, 4) and the users 1,
// 2 and 3.
void make_users(RestRun& run, int n) {
  run.stage.sql("CREATE TABLE users AS SELECT i AS id, 'user ' || i AS name FROM range(1, " + std::to_string(n + 1) +
                ") t(i)");
}

// Two users with two pages each make four requests. The order shows that one chain is read to its
// end before the next begins, which holds because concurrency is 1 here.
TEST(RestSource, EachUpstreamRowMakesItsOwnChainPagedOnItsResolvedUrl) {
  // One order per page: the next page of a chain is asked for on that chain's own URL, and the
  // parent key is stamped over what the service sent under that name.
  ScriptedHttpPeer peer([](const ScriptedRequest& r) {
    // The first page holds one record, which fills the page size of 1, so the chain must ask again
    // and gets an empty page.
    return ScriptedReply{.body = r.query.empty() ? R"({"orders":[{"n":1,"id":"service's own"}]})" : R"({"orders":[]})"};
  });
  RestRun run;
  make_users(run, 2);
  auto r = run.call(fan_out(peer.base_url(), {{"paging", {{"kind", "offset"},
                                                          {"offset_param", "offset"},
                                                          {"total_count_path", nullptr},
                                                          {"page_size", 1}}}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(targets(peer), (std::vector<std::string>{"/users/1/orders", "/users/1/orders?offset=1", "/users/2/orders",
                                                     "/users/2/orders?offset=1"}));
  // The id is the upstream number, not the text "service's own" from the answer; without the stamp
  // the rows could not be joined back to their user.
  EXPECT_EQ(run.rows("SELECT id, n FROM src ORDER BY id"), Json::parse(R"([{"id":1,"n":1},{"id":2,"n":1}])"));
  EXPECT_EQ(*r, "rest: materialized 2 rows (4 page(s)) into src");
}

// The cap is checked against the number of upstream rows first, so a run that is bound to be
// refused costs no request and no token.
TEST(RestSource, TooManyUpstreamRowsFailBeforeAnyRequestTheTokenIncluded) {
  // Answers a token request properly, so if one were made it would succeed and show up in the
  // request count.
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.body = R"({"access_token":"t"})"}; });
  RestRun run;
  // One row more than the cap of 1000 set below.
  make_users(run, 1001);
  auto r = run.call(fan_out(peer.base_url(), {{"max_requests", 1000},
                                              {"oauth", {{"token_url", peer.base_url() + "/token"},
                                                         {"client_id", "app"},
                                                         {"client_secret", "s"},
                                                         {"scope", nullptr},
                                                         {"basic_auth", false}}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "rest: 1001 upstream rows would each make a request, past the cap of 1000. Filter the upstream, or raise "
            "Max requests.");
  EXPECT_EQ(peer.request_count(), 0u);
}

// One peer and three users, of whom the second fails, tried with the three settings in turn on the
// same run.
TEST(RestSource, AFailedUpstreamRowFailsSkipsOrRejectsAsTheNodeSays) {
  ScriptedHttpPeer peer([](const ScriptedRequest& r) {
    if (r.path == "/users/2/orders") return ScriptedReply{.status = 404, .body = "no such user"};
    return ScriptedReply{.body = R"({"orders":[{"n":1}]})"};
  });
  const std::string failed_url = peer.base_url() + "/users/2/orders";
  RestRun run;
  make_users(run, 3);

  // The default is "fail": the good answer for user 1 is dropped along with the failure, and no
  // reject table is made either.
  auto fail = run.call(fan_out(peer.base_url()));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "REST HTTP 404 from " + failed_url + ": no such user");
  EXPECT_FALSE(run.has_table("src"));
  EXPECT_FALSE(run.has_table("src__reject"));

  auto reject = run.call(fan_out(peer.base_url(), {{"on_parent_error", "reject"}}));
  ASSERT_TRUE(reject) << reject.error().display();
  // Two pages, not three: the failed request is not counted as a page.
  EXPECT_EQ(*reject, "rest: materialized 2 rows (2 page(s)) into src, 1 parent(s) failed and were rejected");
  EXPECT_EQ(run.rows("SELECT id FROM src ORDER BY id"), Json::parse(R"([{"id":1},{"id":3}])"));
  Json rejected = run.rows("SELECT parent_key, url, error, __node_id, __error_code, typeof(__rejected_at) AS t FROM src__reject");
  ASSERT_TRUE(rejected.is_array()) << rejected;
  ASSERT_EQ(rejected.size(), 1u);
  // The key is kept as text even though the upstream id is a number.
  EXPECT_EQ(rejected[0]["parent_key"], "2");
  EXPECT_EQ(rejected[0]["url"], failed_url);
  // Holds the error's kind in front, "query: ", unlike the bare message that a failed call
  // returned above.
  EXPECT_EQ(rejected[0]["error"], "query: REST HTTP 404 from " + failed_url + ": no such user");
  EXPECT_EQ(rejected[0]["__node_id"], "src");
  EXPECT_EQ(rejected[0]["__error_code"], "request_failed");
  EXPECT_EQ(rejected[0]["t"], "TIMESTAMP WITH TIME ZONE");

  // Skipped rows leave an empty reject relation with its columns.
  auto skip = run.call(fan_out(peer.base_url(), {{"on_parent_error", "skip"}}));
  ASSERT_TRUE(skip) << skip.error().display();
  EXPECT_EQ(*skip, "rest: materialized 2 rows (2 page(s)) into src, 1 parent(s) failed and were skipped");
  // The reject table held one row after the call before, so a count of 0 also shows that it is
  // rebuilt on each of these runs.
  EXPECT_EQ(run.rows("SELECT count(*) AS n FROM src__reject")[0]["n"], 0);
  // Pins the table's width, so adding or removing a reject column means changing this number.
  EXPECT_EQ(run.rows("SELECT count(*) AS n FROM (DESCRIBE src__reject)")[0]["n"], 7);

  // A template with nothing wired in has no row to resolve against.
  auto unwired = run.call(fan_out(peer.base_url(), {{"parent_relation", nullptr}}));
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().message(), "rest: a URL template needs an upstream row to resolve it");
}

// With several requests in flight the order of arrival is not fixed, so the test groups and sorts
// by id instead of comparing rows in order.
TEST(RestSource, SeveralRequestsInFlightKeepEachUpstreamRowsRowsTogether) {
  ScriptedHttpPeer peer([](const ScriptedRequest& r) {
    return ScriptedReply{.body = R"({"orders":[{"n":1},{"n":2}]})"};
  });
  RestRun run;
  make_users(run, 3);
  auto r = run.call(fan_out(peer.base_url(), {{"concurrency", 4}}));
  ASSERT_TRUE(r) << r.error().display();
  // The summary says so when rows may come in any order. It names the configured 4, although the
  // three users need just three requests.
  EXPECT_EQ(*r, "rest: materialized 6 rows (3 page(s)) into src (unordered: 4 requests in flight)");
  EXPECT_EQ(run.rows("SELECT id, count(*) AS n FROM src GROUP BY id ORDER BY id"),
            Json::parse(R"([{"id":1,"n":2},{"id":2,"n":2},{"id":3,"n":2}])"));
}

// Takes one checkpoint through four states: a run that fails part way, its completion, a full
// reuse and a change of settings. It ends with a run that has nowhere to keep one.
TEST(RestSource, ACheckpointedRerunRepeatsNoCompletedUpstreamRow) {
  ScratchDir workspace;
  ScopedEnv ws("SORBEL_WORKSPACE", workspace.path().string());
  // Read by the script through a reference, so the same peer can be repaired between two runs.
  bool broken = true;
  ScriptedHttpPeer peer([&](const ScriptedRequest& r) {
    if (broken && r.path == "/users/2/orders") return ScriptedReply{.status = 500, .body = "down"};
    return ScriptedReply{.body = R"({"orders":[{"n":1}]})"};
  });
  RestRun run;
  // The source takes the workspace from the run's settings; the last step below clears it there
  // while the environment variable is still set, and the call is refused.
  run.stage.ctx().settings.workspace = workspace.path().string();
  make_users(run, 3);
  const Json settings = fan_out(peer.base_url(), {{"checkpoint", true}});

  auto first = run.call(settings);
  ASSERT_FALSE(first);
  // User 1 completes, user 2 fails and user 3 is not asked, because a failure ends the run under
  // the default setting.
  EXPECT_EQ(targets(peer), (std::vector<std::string>{"/users/1/orders", "/users/2/orders"}));

  broken = false;
  // Forgets the requests recorded so far, so the next check sees just those of the second run.
  peer.clear();
  auto second = run.call(settings);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(targets(peer), (std::vector<std::string>{"/users/2/orders", "/users/3/orders"}));
  // User 1's rows come from the checkpoint, so 3 rows land from 2 pages. The failed user 2 was not
  // recorded as complete and is asked again.
  EXPECT_EQ(*second, "rest: materialized 3 rows (2 page(s)) into src, 1 parent(s) reused from the checkpoint");
  EXPECT_EQ(run.rows("SELECT id FROM src ORDER BY id"), Json::parse(R"([{"id":1},{"id":2},{"id":3}])"));

  peer.clear();
  auto third = run.call(settings);
  ASSERT_TRUE(third) << third.error().display();
  // A checkpoint outlives a successful run: with the same settings a third call sends nothing and
  // still builds the whole table.
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ(*third, "rest: materialized 3 rows (0 page(s)) into src, 3 parent(s) reused from the checkpoint");

  // Another response path is another question: nothing recorded under the old settings counts.
  Json changed = settings;
  changed["response_path"] = "/orders/0";
  auto fourth = run.call(changed);
  ASSERT_TRUE(fourth) << fourth.error().display();
  // All three users are asked again, since rows picked by the old path would be wrong answers
  // under the new one.
  EXPECT_EQ(peer.request_count(), 3u);

  run.stage.ctx().settings.workspace.reset();
  auto nowhere = run.call(settings);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::Config);
  EXPECT_EQ(nowhere.error().message(), "rest: remembering completed rows needs a workspace (SORBEL_WORKSPACE) to keep them in");
}

// ---- the incremental mark ----

TEST(RestSource, TheMarkIsSentProposedOnlyWhenItMovesAndNeverAfterAFailedUpstreamRow) {
  // Follows one mark through its life: sent from the initial value, proposed, committed, sent
  // again, left alone when nothing is newer, and held back after a failed upstream row.
  ScratchDir workspace;
  ScopedEnv ws("SORBEL_WORKSPACE", workspace.path().string());
  // A variable the script reads at each request, so a later run can be given other records without
  // a new peer.
  Json page = {{"items", {{{"id", 1}, {"updated_at", "2024-02-01T00:00:00+05:00"}},
                          {{"id", 2}, {"updated_at", "2024-03-01T10:00:00Z"}}}}};
  ScriptedHttpPeer peer([&](const ScriptedRequest&) { return json_reply(page); });
  // The placeholder stands in both the URL and a header. It is percent-encoded in the first, where
  // a colon becomes %3A, and sent as it is in the second.
  const Json settings = rest_settings(peer.base_url() + "/changes?since={incremental}",
                                      {{"incremental_field", "updated_at"},
                                       {"incremental_initial", "2024-01-01T00:00:00Z"},
                                       {"response_path", "/items"},
                                       {"headers", Json::array({Json::array({"X-Since", "{incremental}"})})}});
  RestRun first;
  auto r = first.call(settings);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/changes?since=2024-01-01T00%3A00%3A00Z");
  EXPECT_EQ(peer.requests()[0].header("X-Since"), "2024-01-01T00:00:00Z");
  ASSERT_EQ(first.pending.size(), 1u);
  // Built from the pipeline name "orders" and the node id "src"; a later run must use the same two
  // to find the mark.
  EXPECT_EQ(first.pending[0].path, workspace.path() / "state" / "orders" / "src.json");
  // No mark was saved before, so the commit is to expect that none exists.
  EXPECT_EQ(first.pending[0].expected, StateCheck::Absent);
  // Keeps the newest mark exactly as the service wrote it, together with its column type.
  EXPECT_EQ(first.pending[0].document.get(), (Json{{"value", "2024-03-01T10:00:00Z"}, {"type", "VARCHAR"}}));
  // The source merely proposes a mark; this commit is what saves it. An empty result means that
  // nothing went wrong.
  ASSERT_TRUE(commit_pending_state(first.pending).empty());

  // The saved mark goes out next time; rows no newer than it propose nothing.
  peer.clear();
  // 12:00 at +02:00 is 10:00Z, the same instant as the saved mark. Compared as bytes it would look
  // newer, "12" after "10", so this record tells the two ways of comparing apart.
  page = {{"items", {{{"id", 3}, {"updated_at", "2024-03-01T12:00:00+02:00"}}}}};
  // A new run with its own database and pending list, so the saved mark can only come from the
  // workspace.
  RestRun second;
  ASSERT_TRUE(second.call(settings));
  EXPECT_EQ(peer.requests()[0].target, "/changes?since=2024-03-01T10%3A00%3A00Z");
  EXPECT_TRUE(second.pending.empty());

  // A newer mark, but one upstream row failed and was skipped: the window is read again.
  peer.set_script([](const ScriptedRequest& r) {
    if (r.path == "/u/2") return ScriptedReply{.status = 503, .body = "later"};
    // Newer than the saved mark, so it would be proposed if user 2 had not failed.
    return ScriptedReply{.body = R"({"items":[{"updated_at":"2025-01-01T00:00:00Z"}]})"};
  });
  RestRun third;
  make_users(third, 2);
  // The held-back mark is reported on stderr and not in the call's result, so the stream is
  // captured around this one call.
  testing::internal::CaptureStderr();
  auto skipped = third.call(rest_settings(peer.base_url() + "/u/{id}",
                                          {{"url_template", peer.base_url() + "/u/{id}?since={incremental}"},
                                           {"parent_relation", "users"},
                                           {"on_parent_error", "skip"},
                                           {"incremental_field", "/updated_at"},
                                           {"response_path", "/items"}}));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(skipped) << skipped.error().display();
  // User 2's records in this window were not read. Moving the mark past them would leave them out
  // of later runs for good.
  EXPECT_TRUE(third.pending.empty());
  EXPECT_NE(err.find("sorbel: rest: 1 parent(s) failed, so the incremental mark was NOT advanced - the next run "
                     "re-reads this window rather than stepping over it\n"),
            std::string::npos)
      << err;

  // An upstream column named like the placeholder would shadow the mark: refused up front.
  peer.clear();
  third.stage.sql("CREATE OR REPLACE TABLE users AS SELECT 1 AS id, 'x' AS incremental");
  // The template does not even use {incremental}: the column's name together with an incremental
  // field is enough for the refusal.
  auto clash = third.call(rest_settings(peer.base_url() + "/u/{id}", {{"url_template", peer.base_url() + "/u/{id}"},
                                                                     {"parent_relation", "users"},
                                                                     {"incremental_field", "updated_at"}}));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), ErrorKind::Config);
  EXPECT_EQ(clash.error().message(),
            "rest: the upstream has a column named \"incremental\", which is the name this node substitutes the saved "
            "incremental mark under. Rename the column, or turn the incremental field off.");
  EXPECT_EQ(peer.request_count(), 0u);
}

// Two marks as text, and whether the first counts as strictly newer.
struct MarkCase {
  std::string name, candidate, current;
  bool greater;
};
// Tests the comparison by itself, without a server or a database.
class WatermarkOrder : public testing::TestWithParam<MarkCase> {};
TEST_P(WatermarkOrder, ComparesAsNumbersThenInstantsThenBytes) {
  EXPECT_EQ(watermark_is_greater(GetParam().candidate, GetParam().current), GetParam().greater);
}
// As bytes "10" would sort before "9", but as numbers it is greater. 23:00 at -02:00 is 01:00Z of
// the next day, so midnight Z is not greater. A date against the number "10" fits neither rule, so
// bytes decide, "2" after "1". Equal marks are not greater, which keeps an unchanged mark from
// being proposed again.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatermarkOrder,
    testing::Values(MarkCase{"numbers_not_bytes", "10", "9", true}, MarkCase{"decimal_numbers", "1.5", "1.25", true},
                    MarkCase{"equal_is_not_greater", "7", "7", false},
                    // The second instant is an hour later once its offset is applied.
                    MarkCase{"instants_with_offsets", "2024-01-01T00:00:00Z", "2023-12-31T23:00:00-02:00", false},
                    MarkCase{"space_for_t_and_fraction", "2024-01-01 00:00:00.5Z", "2024-01-01T00:00:00.25Z", true},
                    MarkCase{"bytes", "b", "a", true}, MarkCase{"longer_prefix", "ab", "a", true},
                    MarkCase{"mixed_kinds_bytes", "2024-01-01", "10", true}),
    [](const auto& info) { return info.param.name; });

// ---- OAuth client credentials ----

TEST(RestSource, OAuthTokensReplaceTheConfiguredAuthorizationInBothClientForms) {
  ScriptedHttpPeer peer([](const ScriptedRequest& r) {
    if (r.path == "/token") return ScriptedReply{.body = R"({"access_token":"tok-1","token_type":"bearer"})"};
    return ScriptedReply{.body = R"([{"id":1}])"};
  });
  for (bool basic : {false, true}) {
    SCOPED_TRACE(basic ? "basic" : "body");
    // Both forms use one peer, so its record is emptied before each to keep the count at two
    // requests.
    peer.clear();
    RestRun run;
    // The stale header is written in lower case on purpose: it has to be replaced whatever its
    // case, or two authorizations would go out.
    auto r = run.call(rest_settings(peer.base_url() + "/data",
                                    {{"headers", Json::parse(R"([["authorization","Bearer stale"],["Accept","application/json"]])")},
                                     {"oauth", {{"token_url", peer.base_url() + "/token//"},
                                                {"client_id", "app"},
                                                {"client_secret", "s+cret"},
                                                {"scope", "read write"},
                                                {"basic_auth", basic}}}}));
    ASSERT_TRUE(r) << r.error().display();
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    const ScriptedRequest& token = requests[0];
    EXPECT_EQ(token.method, "POST");
    // The configured address ends in "/token//"; the trailing slashes are dropped before the
    // request.
    EXPECT_EQ(token.target, "/token");
    EXPECT_EQ(token.header("Accept"), "application/json");
    EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");
    if (basic) {
      // Inside the Basic value the secret is taken as written, "+" included, and the body then
      // carries no client fields.
      EXPECT_EQ(token.header("Authorization"), "Basic " + encode_base64("app:s+cret"));
      EXPECT_EQ(token.body, "grant_type=client_credentials&scope=read%20write");
    } else {
      EXPECT_EQ(token.header("Authorization"), std::nullopt);
      // In a form body a bare "+" would be read as a space, so the secret "s+cret" must be sent as
      // "s%2Bcret".
      EXPECT_EQ(token.body, "grant_type=client_credentials&client_id=app&client_secret=s%2Bcret&scope=read%20write");
    }
    std::vector<std::pair<std::string, std::string>> sent;
    // Keeps just the two headers of interest, as an HTTP client adds others of its own. The name
    // is matched without regard to case so that a leftover "authorization" would be caught.
    for (const auto& [k, v] : requests[1].headers)
      if (k == "Accept" || iequals_ascii(k, "authorization")) sent.emplace_back(k, v);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"},
                                                                       {"Authorization", "Bearer tok-1"}}));
  }
}

// Calls the token function directly, without the REST stage, against one endpoint whose answer
// changes from call to call.
TEST(RestSource, TokenEndpointFailuresNameTheEndpointAndNeverTheSecrets) {
  // Both are captured by reference, so setting them before a call scripts the next reply.
  std::string answer;
  int status = 200;
  ScriptedHttpPeer peer([&](const ScriptedRequest&) { return ScriptedReply{.status = status, .body = answer}; });
  OAuthClientSpec spec{peer.base_url() + "/token", "app", "top-secret", std::nullopt, false};
  struct Case {
    int status;
    std::string body, expected;
  };
  const std::string url = peer.base_url() + "/token";
  // The error quotes the endpoint's answer to help the user, but with token values shown as "***".
  // An empty access_token counts as missing, just like one under another name.
  for (const Case& c : {Case{401, R"({"error":"invalid_client"})",
                             "OAuth: token endpoint HTTP 401 from " + url + R"(: {"error":"invalid_client"})"},
                        Case{200, R"({"access_token":""})",
                             R"(OAuth: token endpoint response missing access_token: {"access_token":"***"})"},
                        // A token under another name is masked, not quoted.
                        Case{200, R"({"accessToken":"tok-in-the-clear","expires_in":60})",
                             R"(OAuth: token endpoint response missing access_token: {"accessToken":"***","expires_in":60})"}}) {
    status = c.status;
    answer = c.body;
    auto r = fetch_oauth_client_token(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    EXPECT_EQ(r.error().message(), c.expected);
  }
  status = 200;
  answer = "<html>";
  auto html = fetch_oauth_client_token(spec);
  ASSERT_FALSE(html);
  // The reader's own wording stands between the fixed start and end, so those two are checked
  // apart.
  EXPECT_TRUE(html.error().message().starts_with("OAuth: token endpoint returned non-JSON (")) << html.error().message();
  EXPECT_TRUE(html.error().message().ends_with("): <html>")) << html.error().message();

  answer = R"({"access_token":"abc","instance_url":"https://x.example.com//"})";
  auto ok = fetch_oauth_client_token(spec);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->access_token, "abc");
  // The trailing slashes are removed, so a path can be appended to the instance URL without
  // doubling them.
  EXPECT_EQ(ok->instance_url, "https://x.example.com");
}

// ---- where next links may lead ----

TEST(RestSource, ANextLinkToAnotherOriginIsSentWithoutCredentials) {
  // Declared before the api peer, whose script needs its base URL.
  ScriptedHttpPeer other([](const ScriptedRequest&) { return ScriptedReply{.body = R"({"data":[{"id":2}]})"}; });
  ScriptedHttpPeer api([&](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"data":[{"id":1}],"next":")" + other.base_url() + R"(/p2"})"};
  });
  RestRun run;
  auto r = run.call(rest_settings(
      api.base_url() + "/p1",
      {{"response_path", "/data"},
       {"paging", {{"kind", "nextUrl"}, {"next_url_path", "/next"}}},
       {"headers", Json::parse(R"([["Authorization","Bearer secret-token"],["X-Api-Key","k1"],["Accept","application/json"]])")}}));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(api.request_count(), 1u);
  EXPECT_EQ(api.requests()[0].header("Authorization"), "Bearer secret-token");
  ASSERT_EQ(other.request_count(), 1u);
  // A copy of the recorded request, so the checks below do not depend on the peer's list.
  const ScriptedRequest hop = other.requests()[0];
  EXPECT_EQ(hop.header("Authorization"), std::nullopt);
  EXPECT_EQ(hop.header("X-Api-Key"), std::nullopt);
  EXPECT_EQ(hop.header("Accept"), "application/json");
  // One row from each server: dropping the credentials does not stop the chain.
  EXPECT_EQ(run.rows("SELECT count(*) AS n FROM src")[0]["n"], 2);
}

// The policy is applied to each hop and not just to the configured URL: the first page is allowed,
// the second is not.
TEST(RestSource, ANextLinkOutsideTheAllowedDomainsIsRefusedWithThePolicyText) {
  ScratchDir scratch;
  // Allows the loopback address in its numeric form and not the name "localhost".
  write_file(scratch.path() / "policy.yaml", "network:\n  allowedDomains: [127.0.0.1]\n");
  ScopedEnv policy("SORBEL_POLICY_FILE", (scratch.path() / "policy.yaml").string());
  ScopedEnv ws("SORBEL_WORKSPACE", scratch.path().string());
  std::string next;
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"data":[{"id":1}],"next":")" + next + R"("})"};
  });
  // Same port as the peer, so if the request were sent it would most likely reach this server and
  // raise its count. The policy goes by the host as written in the URL, not by the address behind
  // it.
  next = "http://localhost:" + std::to_string(peer.port()) + "/p2";
  RestRun run;
  // A transport of its own gives an agent built under this policy.
  auto r = run.call(rest_settings(peer.base_url() + "/p1",
                                  {{"http", {{"user_agent", "sorbel-rest-policy-test"}}},
                                   {"response_path", "/data"},
                                   {"paging", {{"kind", "nextUrl"}, {"next_url_path", "/next"}}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "REST HTTP transport to " + next +
                                     ": policy: localhost is outside every allowed domain, so this request was not sent");
  // The first page was fetched and the refused hop was not. Its row does not land either.
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_FALSE(run.has_table("src"));
}

// With "skip", a cancelled request could be taken for one more failed row, and the run would end
// as a success with rows missing. Cancellation has to win over that setting.
TEST(RestSource, ACancelWhileUpstreamRowsAreFetchedEndsAsCancelledEvenWhenFailuresAreSkipped) {
  RestRun run;
  make_users(run, 3);
  // The run's own flag, shared with the script so that the cancel comes in the middle of a
  // request.
  std::shared_ptr<std::atomic<bool>> cancel = run.stage.ctx().cancel;
  ASSERT_NE(cancel, nullptr);
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    // Set before the reply goes out, so the first user's answer itself is good and the stop must
    // come from the flag.
    cancel->store(true);
    return ScriptedReply{.body = R"({"orders":[{"n":1}]})"};
  });
  auto r = run.call(fan_out(peer.base_url(), {{"on_parent_error", "skip"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // Users 2 and 3 are not asked.
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_FALSE(run.has_table("src"));
}

// ---- answers as rows ----

TEST(RestSource, XmlAnswersGiveOneRowPerRecordElement) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) {
    return ScriptedReply{.body = R"(<root><item id="1"><name>a &amp; b</name></item><item id="2"/></root>)",
                         .content_type = "application/xml"};
  });
  RestRun run;
  auto r = run.call(rest_settings(peer.base_url() + "/feed", {{"xml_response", true}, {"response_path", "item"}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(run.rows(R"(SELECT "@id", name FROM src ORDER BY 1)"),
            Json::parse(R"([{"@id":"1","name":"a & b"},{"@id":"2","name":null}])"));
}

// Takes one page with metadata columns and a raw copy switched on, and checks the two against each
// other: the digest in the row is also the name of the copied file.
TEST(RestSource, MetadataColumnsAndRawCopiesDescribeEachPage) {
  // The record brings a "_page_number" of its own, to show that the stage's value wins over it.
  const std::string body = R"({"data":[{"id":1,"_page_number":"theirs"}]})";
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    return ScriptedReply{.body = body, .headers = {{"ETag", "\"v1\""}}};
  });
  RestRun run;
  // The trailing slash marks the destination as a folder, in which the file is named after the
  // body's digest.
  const std::string folder = (run.stage.dir() / "raw").string() + "/";
  auto r = run.call(rest_settings(peer.base_url() + "/m?api_key=k123&page=1",
                                  {{"response_path", "/data"}, {"response_metadata", true}, {"raw_response_destination", folder}}));
  ASSERT_TRUE(r) << r.error().display();
  const std::string digest = sha256_hex(body);
  Json rows = run.rows(
      "SELECT _http_url, _http_status, _response_content_type, _response_etag, _response_last_modified, "
      "_response_sha256, _response_uri, _page_number FROM src");
  ASSERT_TRUE(rows.is_array()) << rows;
  // The key in the query is masked before the URL is stored, since the table may be read by people
  // who should not see it. Other parameters stay readable.
  EXPECT_EQ(rows[0]["_http_url"], peer.base_url() + "/m?api_key=***&page=1");
  EXPECT_EQ(rows[0]["_http_status"], 200);
  EXPECT_EQ(rows[0]["_response_content_type"], "application/json");
  EXPECT_EQ(rows[0]["_response_etag"], "\"v1\"");
  // The reply sends no such header, and the column is then null rather than an empty text.
  EXPECT_EQ(rows[0]["_response_last_modified"], nullptr);
  EXPECT_EQ(rows[0]["_response_sha256"], digest);
  EXPECT_EQ(rows[0]["_response_uri"], folder + digest + ".json");
  EXPECT_EQ(rows[0]["_page_number"], 1);
  // The copy is the body as received, not JSON written out again, so its digest can be checked
  // later.
  EXPECT_EQ(read_file(folder + digest + ".json"), body);

  // A destination with a scheme the capture cannot write is refused, not made a local folder.
  auto sftp = run.call(rest_settings(peer.base_url() + "/m", {{"raw_response_destination", "sftp://host/raw/x.json"}}));
  ASSERT_FALSE(sftp);
  EXPECT_EQ(sftp.error().kind(), ErrorKind::Config);
}

// ---- the text rules of a request ----

TEST(RestRequestText, UrlTemplatesLinkHeadersAndShownUrls) {
  const Json row = Json::parse(R"({"id":42,"name":"a b","gone":null,"tag":"ä"})");
  EXPECT_EQ(*resolve_url_template("{id}/x", row), "42/x");
  // Values are percent-encoded as UTF-8 bytes, so "ä" becomes %C3%A4. A null column gives an empty
  // text, unlike a missing column, which is an error.
  EXPECT_EQ(*resolve_url_template("/q?n={name}&g={gone}&t={tag}", row), "/q?n=a%20b&g=&t=%C3%A4");
  // A brace that is not closed is no placeholder and stays as written.
  EXPECT_EQ(*resolve_url_template("/open{id", row), "/open{id");
  auto missing = resolve_url_template("/u/{user}", row);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "rest: URL template refers to {user}, which is not a column of the upstream row (have: id, name, gone, tag)");

  EXPECT_EQ(link_header_next(R"(<https://a/2>; rel="next", <https://a/9>; rel="last")"), "https://a/2");
  // The parameter name and the relation are matched without regard to case, quotes are optional,
  // and "next" may be one of several relations.
  EXPECT_EQ(link_header_next(R"(<https://a/1>; rel=prev, <https://a/3>; REL = " Prev NEXT ")"), "https://a/3");
  // The first target lacks its angle brackets, so it is not taken as a link, and the other one is
  // not "next".
  EXPECT_EQ(link_header_next(R"(https://a/2; rel="next", <https://a/9>; rel="last")"), std::nullopt);

  // The user and password are removed altogether, while the token keeps its name and loses its
  // value. The limit and the fragment are left in place.
  EXPECT_EQ(rest_shown_url("https://ann:pw@api.example.com/v1?access_token=t&limit=5#top"),
            "https://api.example.com/v1?access_token=***&limit=5#top");
}

}  // namespace
}  // namespace sorbel::services_testing
