// The REST sink stage (run_rest_sink) and the pieces beneath it: form bodies, text templates,
// the request it sends per body shape, and how it fails. No REST, search or vector-store server
// is packaged here, so the endpoint is the scripted loopback peer of
// tests/support/scripted_http_peer.h, which records every request exactly as it arrived.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/text.h"
#include "engine/connectors/services/form_body.h"
#include "engine/connectors/services/rest/sink.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/services/service_node_compile.h"
#include "tests/connectors/services/services_test_support.h"
#include "tests/support/exact_values.h"

namespace sorbel::services_testing {
namespace rest_sink_cases {
namespace {

// The record the compiler writes, with the fields a test leaves out at their plain defaults.
Json sink_settings(const std::string& url, const std::string& body_kind, Json extra = Json::object()) {
  Json s = {{"relation", "up"},          {"url", url},
            {"method", "POST"},          {"headers", Json::array()},
            {"body_kind", body_kind},    {"extra_fields", Json::array()},
            {"body_wrap", nullptr},      {"bulk_action_line", nullptr},
            {"body_template", nullptr},  {"send_when_empty", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

std::size_t content_type_count(const ScriptedRequest& r) {
  std::size_t n = 0;
  for (const auto& [name, value] : r.headers) n += iequals_ascii(name, "content-type") ? 1 : 0;
  return n;
}

std::vector<std::string> bodies(const ScriptedHttpPeer& peer) {
  std::vector<std::string> out;
  for (const ScriptedRequest& r : peer.requests()) out.push_back(r.body);
  return out;
}

ScriptedReply accepted(const ScriptedRequest&) { return ScriptedReply{.status = 200, .body = R"({"ok":true})"}; }

TEST(RestSinkForm, EncodesBytesAsTheUrlQueryRulesDo) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a b", "a%20b"},        {"a+b", "a%2Bb"},     {"\xc3\xa9", "%C3%A9"}, {"~-._", "~-._"},
      {"x&y=z", "x%26y%3Dz"},  {"a/b?c#d", "a%2Fb%3Fc%23d"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

TEST(RestSinkForm, RowMembersInOrderWithValuesAsText) {
  EXPECT_EQ(form_encode_row(Json::parse(R"({"a b":"x&y","n":1,"z":null})")), "a%20b=x%26y&n=1&z=");
  EXPECT_EQ(form_encode_row(Json::parse(R"({"t":true,"l":[1,"a"],"o":{"k":2.5}})")),
            "t=true&l=%5B1%2C%22a%22%5D&o=%7B%22k%22%3A2.5%7D");
  EXPECT_EQ(form_encode_row(Json::object()), "");
  EXPECT_EQ(form_encode_row(Json::parse("[1,2]")), "");
}

TEST(RestSinkTemplate, ReplacesPlaceholdersByTheRowsValues) {
  struct Case {
    const char* name;
    const char* tmpl;
    const char* row;
    const char* out;
  };
  const Case cases[] = {
      {"trimmed_names", "m,loc=${ loc } v=${v}", R"({"loc":"A","v":2.5})", "m,loc=A v=2.5"},
      {"missing_and_null_empty", "[${gone}][${n}]", R"({"n":null})", "[][]"},
      {"json_values", "${b} ${l}", R"({"b":false,"l":[1,{"x":"y"}]})", R"(false [1,{"x":"y"}])"},
      {"not_an_object", "a${x}b", "[1]", "ab"},
      {"empty_name_kept", "${}${a}", R"({"a":"1"})", "${}1"},
      {"unclosed_kept", "${a} ${b", R"({"a":"1","b":"2"})", "1 ${b"},
      {"dollar_alone", "$5 ${a}$", R"({"a":"x"})", "$5 x$"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_row_template(c.tmpl, Json::parse(c.row)), c.out) << c.name;
}

class RestSinkStage : public testing::Test {
 protected:
  Result<std::string> call(std::string_view kind, const Json& settings, const std::string& relation,
                           std::string_view secrets_sql = {}) {
    return run_.call(kind, settings, relation, secrets_sql);
  }
  void sql(const std::string& text) { run_.sql(text); }

  void SetUp() override {
    sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a', 2.5), (2, 'b\"q', NULL)) t(id, name, score) ORDER BY id");
  }

 private:
  StageRun run_;
};

TEST_F(RestSinkStage, BatchSendsOneJsonArrayOrAnEnvelope) {
  ScriptedHttpPeer peer(accepted);
  auto plain = call("run_rest_sink", sink_settings(peer.base_url() + "/in", "batch"), "sink");
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_EQ(*plain, "sent 1 batch (2 rows) to " + peer.base_url() + "/in");

  // The vector-store shape: the rows under their key, then the envelope's members in order.
  auto wrapped = call("run_rest_sink",
                      sink_settings(peer.base_url() + "/insert", "batch",
                                    {{"body_wrap", "data"},
                                     {"extra_fields", Json::parse(R"([["collectionName","docs"],["n",{"k":1}]])")}}),
                      "sink");
  ASSERT_TRUE(wrapped) << error_text(wrapped);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u) << peer.log();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"([{"id":1,"name":"a","score":2.5},{"id":2,"name":"b\"q","score":null}])");
  EXPECT_EQ(requests[1].body,
            R"({"data":[{"id":1,"name":"a","score":2.5},{"id":2,"name":"b\"q","score":null}],)"
            R"("collectionName":"docs","n":{"k":1}})");
  for (const ScriptedRequest& r : requests) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(content_type_count(r), 1u);
  }
}

TEST_F(RestSinkStage, AnEmptyUpstreamStillSendsTheBatchUnlessTheServiceWantsNone) {
  sql("DELETE FROM up");
  ScriptedHttpPeer peer(accepted);
  auto rest = call("run_rest_sink", sink_settings(peer.base_url() + "/in", "batch", {{"body_wrap", "records"}}), "sink");
  ASSERT_TRUE(rest) << error_text(rest);
  EXPECT_EQ(*rest, "sent 1 batch (0 rows) to " + peer.base_url() + "/in");
  auto text = call("run_rest_sink", sink_settings(peer.base_url() + "/t", "text", {{"body_template", "${id}"}}), "sink");
  ASSERT_TRUE(text) << error_text(text);
  auto rows = call("run_rest_sink", sink_settings(peer.base_url() + "/r", "row"), "sink");
  ASSERT_TRUE(rows) << error_text(rows);
  EXPECT_EQ(*rows, "sent 0 rows to " + peer.base_url() + "/r");
  EXPECT_EQ(bodies(peer), (std::vector<std::string>{R"({"records":[]})", ""}));

  // A bulk API refuses an empty request, and an empty upsert does nothing: no request at all.
  peer.clear();
  auto bulk = call("run_rest_sink", sink_settings(peer.base_url() + "/_bulk", "ndjson_bulk", {{"send_when_empty", false}}),
                   "sink");
  ASSERT_TRUE(bulk) << error_text(bulk);
  EXPECT_EQ(*bulk, "bulk-indexed 0 docs to " + peer.base_url() + "/_bulk");
  auto upsert = call("run_rest_sink",
                     sink_settings(peer.base_url() + "/points", "batch", {{"body_wrap", "points"}, {"send_when_empty", false}}),
                     "sink");
  ASSERT_TRUE(upsert) << error_text(upsert);
  EXPECT_EQ(*upsert, "sent 0 rows to " + peer.base_url() + "/points");
  EXPECT_EQ(peer.request_count(), 0u) << peer.log();
}

TEST_F(RestSinkStage, NdjsonBulkWritesAnActionLineBeforeEveryRow) {
  ScriptedHttpPeer peer(accepted);
  // The action line the search compiler writes for the index name a\"b\c (quote, backslash).
  const std::string action = R"({"index":{"_index":"a\"b\\c"}})";
  auto r = call("run_rest_sink",
                sink_settings(peer.base_url() + "/_bulk", "ndjson_bulk",
                              {{"bulk_action_line", action},
                               {"headers", Json::parse(R"([["Content-Type","application/x-ndjson"],["Authorization","ApiKey k-1"]])")}}),
                "sink");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "bulk-indexed 2 docs to " + peer.base_url() + "/_bulk");
  auto plain = call("run_rest_sink", sink_settings(peer.base_url() + "/_bulk", "ndjson_bulk"), "sink");
  ASSERT_TRUE(plain) << error_text(plain);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u) << peer.log();
  EXPECT_EQ(requests[0].body, action + "\n" + R"({"id":1,"name":"a","score":2.5})" + "\n" + action + "\n" +
                                  R"({"id":2,"name":"b\"q","score":null})" + "\n");
  EXPECT_EQ(content_type_count(requests[0]), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "ApiKey k-1");
  EXPECT_EQ(requests[1].body, std::string(R"({"index":{}})") + "\n" + R"({"id":1,"name":"a","score":2.5})" + "\n" +
                                  R"({"index":{}})" + "\n" + R"({"id":2,"name":"b\"q","score":null})" + "\n");
  EXPECT_EQ(requests[1].header("content-type"), "application/x-ndjson");
}

TEST_F(RestSinkStage, TextJoinsTheRenderedRowsByLineFeeds) {
  ScriptedHttpPeer peer(accepted);
  auto r = call("run_rest_sink",
                sink_settings(peer.base_url() + "/write", "text",
                              {{"body_template", "m,id=${id} name=\"${ name }\" s=${score}"}, {"method", "PUT"}}),
                "sink");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "sent 2 rows to " + peer.base_url() + "/write");
  // No template: every row an empty line.
  auto blank = call("run_rest_sink", sink_settings(peer.base_url() + "/write", "text"), "sink");
  ASSERT_TRUE(blank) << error_text(blank);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u) << peer.log();
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, "m,id=1 name=\"a\" s=2.5\nm,id=2 name=\"b\"q\" s=");
  EXPECT_EQ(requests[0].header("content-type"), "text/plain");
  EXPECT_EQ(requests[1].body, "\n");
}

TEST_F(RestSinkStage, RowModeSendsEachRowAsJsonOrAsAForm) {
  ScriptedHttpPeer peer(accepted);
  auto json = call("run_rest_sink", sink_settings(peer.base_url() + "/hook", "row"), "sink");
  ASSERT_TRUE(json) << error_text(json);
  EXPECT_EQ(*json, "sent 2 rows to " + peer.base_url() + "/hook");
  EXPECT_EQ(bodies(peer), (std::vector<std::string>{R"({"id":1,"name":"a","score":2.5})",
                                                    R"({"id":2,"name":"b\"q","score":null})"}))
      << peer.log();
  for (const ScriptedRequest& r : peer.requests()) EXPECT_EQ(r.header("content-type"), "application/json");

  // A form content type of the node's own (any letter case, with parameters) switches to forms
  // and is the only content type sent.
  peer.clear();
  auto form = call("run_rest_sink",
                   sink_settings(peer.base_url() + "/hook", "row",
                                 {{"headers", Json::parse(R"([["X-Tenant","acme"],["CONTENT-TYPE","Application/X-WWW-Form-Urlencoded; charset=utf-8"]])")}}),
                   "sink");
  ASSERT_TRUE(form) << error_text(form);
  EXPECT_EQ(bodies(peer), (std::vector<std::string>{"id=1&name=a&score=2.5", "id=2&name=b%22q&score="})) << peer.log();
  for (const ScriptedRequest& r : peer.requests()) {
    EXPECT_EQ(content_type_count(r), 1u);
    EXPECT_EQ(r.header("content-type"), "Application/X-WWW-Form-Urlencoded; charset=utf-8");
    EXPECT_EQ(r.header("x-tenant"), "acme");
  }

  // Any other content type of the node's own is sent as it is, with JSON rows.
  peer.clear();
  auto csv = call("run_rest_sink",
                  sink_settings(peer.base_url() + "/hook", "row", {{"headers", Json::parse(R"([["content-type","text/csv"]])")}}),
                  "sink");
  ASSERT_TRUE(csv) << error_text(csv);
  ASSERT_EQ(peer.request_count(), 2u) << peer.log();
  EXPECT_EQ(peer.requests()[0].header("content-type"), "text/csv");
  EXPECT_EQ(content_type_count(peer.requests()[0]), 1u);
  EXPECT_EQ(peer.requests()[0].body, R"({"id":1,"name":"a","score":2.5})");
}

// Every body kind keeps every digit: a batch and a row as DuckDB's own to_json gives them (read
// by python3's json), a template and a form put a value's own digits; a NaN refuses its row
// before anything is sent.
TEST_F(RestSinkStage, EveryBodyKindKeepsEveryDigitAndRefusesNonFiniteNumbers) {
  ScriptedHttpPeer peer(accepted);
  sql("CREATE OR REPLACE TABLE up AS " + std::string(testing_support::kExactValuesSelect));
  StageRun reference_run;
  const Json reference_rows = reference_run.rows(testing_support::duckdb_to_json_sql(testing_support::kExactValuesSelect));
  ASSERT_TRUE(reference_rows.is_array() && reference_rows.size() == 1) << reference_rows.dump();
  const std::string reference = reference_rows[0]["j"].get<std::string>();

  ASSERT_TRUE(call("run_rest_sink", sink_settings(peer.base_url() + "/b", "batch"), "sink"));
  ASSERT_TRUE(call("run_rest_sink", sink_settings(peer.base_url() + "/r", "row"), "sink"));
  ASSERT_TRUE(call("run_rest_sink",
                   sink_settings(peer.base_url() + "/t", "text",
                                 {{"body_template", "${dec2} ${huge_min} ${ubig_max} ${big_53} ${l}"}}),
                   "sink"));
  ASSERT_TRUE(call("run_rest_sink",
                   sink_settings(peer.base_url() + "/f", "row",
                                 {{"headers", Json::parse(R"([["Content-Type","application/x-www-form-urlencoded"]])")}}),
                   "sink"));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u) << peer.log();
  const std::string& batch = requests[0].body;
  ASSERT_TRUE(batch.starts_with('[') && batch.ends_with(']')) << batch;
  EXPECT_EQ(testing_support::differences_from_duckdb_json(batch.substr(1, batch.size() - 2), reference), "");
  EXPECT_EQ(testing_support::differences_from_duckdb_json(requests[1].body, reference), "");
  EXPECT_EQ(requests[2].body,
            "12345678901234567.89 -170141183460469231731687303715884105728 18446744073709551615 9007199254740993 "
            "[9007199254740993,18446744073709551615]");
  EXPECT_TRUE(requests[3].body.starts_with("dec2=12345678901234567.89&dec10=1234567890123456.7890123456&"
                                           "huge_max=170141183460469231731687303715884105727&"))
      << requests[3].body;

  peer.clear();
  sql("CREATE OR REPLACE TABLE up AS SELECT 1 AS id, '-inf'::DOUBLE AS low");
  for (const char* kind : {"batch", "row"}) {
    auto r = call("run_rest_sink", sink_settings(peer.base_url() + "/n", kind), "sink");
    ASSERT_FALSE(r) << kind;
    EXPECT_NE(r.error().message().find("(column low, row 1)"), std::string::npos) << kind << ": " << error_text(r);
  }
  EXPECT_EQ(peer.request_count(), 0u) << peer.log();
}

TEST_F(RestSinkStage, AnErrorStatusQuotesTheFirst200CharactersOfItsBody) {
  // 300 two-byte characters: the quote is cut by characters, on a character boundary.
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "\xc3\xa9";
  ScriptedHttpPeer peer([&](const ScriptedRequest&) { return ScriptedReply{.status = 500, .body = long_body}; });
  auto r = call("run_rest_sink", sink_settings(peer.base_url() + "/in", "batch"), "sink");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "HTTP 500 from " + peer.base_url() + "/in: " + long_body.substr(0, 400));
  EXPECT_EQ(peer.request_count(), 1u) << peer.log();  // nothing is retried
}

TEST_F(RestSinkStage, PerRowFailureStopsAtTheFailingRowAndSaysHowManyWereDelivered) {
  sql("INSERT INTO up VALUES (3, 'c', 1)");
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    if (req.body.find("\"id\":2") != std::string::npos) return ScriptedReply{.status = 422, .body = "bad row"};
    return ScriptedReply{.status = 201};
  });
  auto r = call("run_rest_sink", sink_settings(peer.base_url() + "/hook", "row"), "sink");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "HTTP 422 from " + peer.base_url() + "/hook: bad row (1 of 3 rows were delivered before this one)");
  EXPECT_EQ(peer.request_count(), 2u) << peer.log();  // the third row is never sent

  // Failing on the very first row, the message is the request's own.
  peer.set_script([](const ScriptedRequest&) { return ScriptedReply{.status = 404, .body = "no route"}; });
  auto first = call("run_rest_sink", sink_settings(peer.base_url() + "/hook", "row"), "sink");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "HTTP 404 from " + peer.base_url() + "/hook: no route");
}

TEST_F(RestSinkStage, TransportFailuresNameTheUrlWithoutCredentials) {
  std::string url;
  {
    ScriptedHttpPeer gone(accepted);
    url = "http://ann:pw-secret@127.0.0.1:" + std::to_string(gone.port()) + "/in";
  }
  auto r = call("run_rest_sink",
                sink_settings(url, "batch", {{"headers", Json::parse(R"([["Authorization","Bearer tok-secret"]])")}}),
                "sink");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(r.error().message().starts_with("HTTP transport error to http://127.0.0.1:")) << r.error().message();
  EXPECT_EQ(r.error().message().find("pw-secret"), std::string::npos);
  EXPECT_EQ(r.error().message().find("tok-secret"), std::string::npos);

  // A delivered batch's summary names the URL without its user information as well.
  ScriptedHttpPeer peer(accepted);
  const std::string with_user = "http://ann:pw-secret@127.0.0.1:" + std::to_string(peer.port()) + "/in";
  auto ok = call("run_rest_sink", sink_settings(with_user, "batch"), "sink");
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(*ok, "sent 1 batch (2 rows) to " + peer.base_url() + "/in");
}

TEST_F(RestSinkStage, RefusesWhatCouldRewriteTheRequestBeforeSendingAnything) {
  ScriptedHttpPeer peer(accepted);
  struct Case {
    const char* name;
    Json settings;
    const char* error;
  };
  const Case cases[] = {
      {"line_break_in_value",
       sink_settings(peer.base_url(), "row", {{"headers", Json::parse(R"([["X-Key","k-secret\r\nX-Admin: 1"]])")}}),
       "rest sink: the value of header X-Key holds a line break or NUL character, which a header cannot carry"},
      {"colon_in_name", sink_settings(peer.base_url(), "batch", {{"headers", Json::parse(R"([["X-A: b","v"]])")}}),
       "rest sink: header name \"X-A: b\" is not a valid HTTP header name"},
      {"file_url", sink_settings("file:///tmp/out.json", "batch", {{"method", "PUT"}}),
       "rest sink: the URL must begin with http:// or https://, not \"file:///tmp/out.json\""},
      {"method_with_a_line_break", sink_settings(peer.base_url(), "batch", {{"method", "POST / HTTP/1.1\r\nX: y"}}),
       "rest sink: method \"POST / HTTP/1.1\\r\\nX: y\" is not an HTTP method"},
      {"unknown_body_kind", sink_settings(peer.base_url(), "ndjson"),
       "rest sink: body kind \"ndjson\" is not one of batch, ndjson_bulk, text, row"},
  };
  for (const Case& c : cases) {
    auto r = call("run_rest_sink", c.settings, "sink");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Config) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(r.error().message().find("k-secret"), std::string::npos) << c.name;
  }
  EXPECT_EQ(peer.request_count(), 0u) << peer.log();
}

// The settings the node compiler makes for `component` with `props`, wired to the relation up.
Json compiled_settings(const std::string& component, const Json& props) {
  auto stage = compile_service_node(service_node(component, props, "Out"), upstream_inputs(true));
  EXPECT_TRUE(stage) << stage.error().display();
  return stage ? stage->native->settings.get() : Json();
}

// Each fixed service's request, from its node's properties to what arrives at the peer.
TEST_F(RestSinkStage, ServicesReceiveTheirOwnRequestShapes) {
  ScriptedHttpPeer peer(accepted);
  const std::string base = peer.base_url();
  const std::string rows = R"([{"id":1,"name":"a","score":2.5},{"id":2,"name":"b\"q","score":null}])";
  struct Case {
    const char* component;
    Json props;
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // expected among the request's
    std::string body;
  };
  const std::vector<Case> cases = {
      {"snk.graphql",
       {{"url", base + "/graphql"}, {"mutation", "mutation ($v: [In!]!) { add(rows: $v) }"}, {"authType", "bearer"},
        {"authToken", "gq-tok"}},
       "POST", "/graphql", {{"Authorization", "Bearer gq-tok"}, {"content-type", "application/json"}},
       R"({"variables":)" + rows + R"(,"query":"mutation ($v: [In!]!) { add(rows: $v) }"})"},
      {"snk.qdrant", {{"clusterUrl", base + "/"}, {"collection", "my docs"}, {"apiKey", "qk"}}, "PUT",
       "/collections/my%20docs/points", {{"api-key", "qk"}}, R"({"points":)" + rows + "}"},
      {"snk.weaviate", {{"endpoint", base}, {"apiKey", "wk"}}, "POST", "/v1/batch/objects",
       {{"Authorization", "Bearer wk"}}, R"({"objects":)" + rows + "}"},
      {"snk.milvus", {{"endpoint", base + "//"}, {"collection", "docs"}}, "POST", "/v1/vector/insert", {},
       R"({"data":)" + rows + R"(,"collectionName":"docs"})"},
      // The index name logs\"x (backslash, quote) as the JSON writer escapes it.
      {"snk.elastic", {{"endpoint", base}, {"index", "logs\\\"x"}, {"apiKey", "ek"}}, "POST", "/_bulk",
       {{"Content-Type", "application/x-ndjson"}, {"Authorization", "ApiKey ek"}},
       std::string(R"({"index":{"_index":"logs\\\"x"}})") + "\n" + R"({"id":1,"name":"a","score":2.5})" + "\n" +
           R"({"index":{"_index":"logs\\\"x"}})" + "\n" + R"({"id":2,"name":"b\"q","score":null})" + "\n"},
      {"snk.opensearch", {{"host", base}, {"index", "o"}}, "POST", "/_bulk", {},
       std::string(R"({"index":{"_index":"o"}})") + "\n" + R"({"id":1,"name":"a","score":2.5})" + "\n" +
           R"({"index":{"_index":"o"}})" + "\n" + R"({"id":2,"name":"b\"q","score":null})" + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    peer.clear();
    auto r = call("run_rest_sink", compiled_settings(c.component, c.props), "sink");
    ASSERT_TRUE(r) << error_text(r);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << peer.log();
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(content_type_count(requests[0]), 1u);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(requests[0].header(name), value) << name;
    if (std::string_view(c.component) == "snk.milvus") {
      EXPECT_FALSE(requests[0].header("Authorization"));
    }
  }
}

TEST_F(RestSinkStage, ThePreReadSqlRunsBeforeTheUpstreamIsRead) {
  // A relation that reads what the pre-read statements set up, as one over cloud storage reads
  // the run's secrets.
  sql("CREATE VIEW tagged AS SELECT getvariable('sorbel_marker') AS m");
  ScriptedHttpPeer peer(accepted);
  Json settings = sink_settings(peer.base_url() + "/in", "batch", {{"relation", "tagged"}});
  auto r = call("run_rest_sink", settings, "sink", "SET VARIABLE sorbel_marker = 'pre'; ");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(bodies(peer), (std::vector<std::string>{R"([{"m":"pre"}])"}));

  // A relation that does not exist fails with DuckDB's own error and sends nothing.
  peer.clear();
  auto missing = call("run_rest_sink", sink_settings(peer.base_url() + "/in", "batch", {{"relation", "nope"}}), "sink");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos) << missing.error().message();
  EXPECT_EQ(peer.request_count(), 0u) << peer.log();
}

}  // namespace
}  // namespace rest_sink_cases
}  // namespace sorbel::services_testing
