// ClickHouse over HTTP. The URLs and headers are checked as text and on a recording loopback
// peer (it counts requests and shows the X-ClickHouse-Database header, which a real server
// ignores); the round trip runs against a private clickhouse-server.

#include <gtest/gtest.h>

#include "engine/connectors/databases/clickhouse/connector.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/support/private_clickhouse.h"

namespace sorbel {
namespace {

using testing_support::DatabaseStageRun;
using testing_support::RecordingPeer;
using testing_support::ScriptedAnswer;
using testing_support::SeenRequest;

// Checks the ClickHouse source and sink from the inside out: first the functions that build URLs,
// bodies, headers and row lines, then single stages run against a scripted HTTP peer, then whole
// pipelines against a real server. The peer tests call a stage by name with JSON settings and
// afterwards read the recorded requests, so they see what was sent as well as what was reported.
// The real-server tests start their own server and skip themselves when it is not installed. Peers
// and runs are reused within a test, so request counts add up from step to step.
TEST(ClickHouseRequests, UrlsBodiesAndHeaders) {
  ClickHouseSinkSettings sink;
  // The awkward values show each step of the URL: the two trailing slashes collapse to one, the
  // backtick inside the table name is doubled, and then the whole statement is percent-encoded, so
  // ev`ents ends up as %60ev%60%60ents%60.
  sink.endpoint = "http://ch:8123//";
  sink.table = "ev`ents";
  sink.database = "an alytics";
  EXPECT_EQ(clickhouse_insert_url(sink),
            "http://ch:8123/?query=INSERT%20INTO%20%60an%20alytics%60.%60ev%60%60ents%60%20FORMAT%20JSONEachRow");
  // The query string asks the server to write 64-bit integers as bare numbers; in quotes they
  // would arrive as strings.
  EXPECT_EQ(clickhouse_query_url("http://ch:8123///"), "http://ch:8123/?output_format_json_quote_64bit_integers=0");
  // Letters, digits and -._~ pass through. Anything else is encoded byte by byte, so é, two bytes
  // in UTF-8, becomes %C3%A9.
  EXPECT_EQ(percent_encode("aZ09-._~ /é"), "aZ09-._~%20%2F%C3%A9");

  // Surrounding blanks and trailing semicolons have to go before FORMAT JSON is appended, since
  // text after a semicolon would no longer belong to the statement. A query that already names its
  // format is sent as it stands.
  const std::pair<std::string, std::string> queries[] = {
      {"  SELECT 1;  ; \n", "SELECT 1 FORMAT JSON"},
      {"select 1 format json", "select 1 format json"},
      {"SELECT 'FORMAT JSON' AS s", "SELECT 'FORMAT JSON' AS s"},
      {"SELECT 1 FORMAT JSONEachRow", "SELECT 1 FORMAT JSONEachRow"},
  };
  for (const auto& [query, body] : queries) EXPECT_EQ(clickhouse_query_body(query), body) << query;

  using H = HeaderList;
  // The sink has a database set, yet no database header appears: the INSERT statement in the URL
  // already names it. User and key headers appear once those settings are filled.
  EXPECT_EQ(clickhouse_sink_headers(sink), (H{{"Content-Type", "application/x-ndjson"}}));
  sink.user = "u";
  sink.password = "p";
  EXPECT_EQ(clickhouse_sink_headers(sink),
            (H{{"Content-Type", "application/x-ndjson"}, {"X-ClickHouse-User", "u"}, {"X-ClickHouse-Key", "p"}}));
  // A source sends the user's own query text, so its database travels in a header and not inside
  // the statement.
  ClickHouseSourceSettings source;
  source.database = "db";
  EXPECT_EQ(clickhouse_source_headers(source), (H{{"Content-Type", "text/plain"}, {"X-ClickHouse-Database", "db"}}));
}

TEST(ClickHouseRequests, RowLinesFromDuckdbOutput) {
  // Non-finite floats become null outside strings only; escapes inside strings stay as they are.
  auto lines = clickhouse_row_lines(
      "[{\"x\":NaN,\"y\":-Infinity,\"s\":\"a:NaN,\\\"Infinity\\n\"},\n{\"x\":Infinity,\"l\":[NaN,1]}]\n");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  // The range runs from the first index up to but not including the second, so (1, 2) is the
  // second row alone. The sink needs such slices to cut batches.
  EXPECT_EQ(lines->span(1, 2), "{\"x\":null,\"l\":[null,1]}\n");
  EXPECT_EQ(lines->text, (std::string{"{\"x\":null,\"y\":null,\"s\":\"a:NaN,\\\"Infinity\\n\"}\n"
                                        "{\"x\":null,\"l\":[null,1]}\n"}));
  // Empty output counts as zero rows and not as a failure.
  EXPECT_EQ(clickhouse_row_lines("")->size(), 0u);
  // Another shape (two rows on one line) is left to the JSON parser.
  EXPECT_FALSE(clickhouse_row_lines("[{\"a\":1},{\"a\":2}]"));
  // The string is never closed, so the end of the row cannot be found and the input is refused.
  EXPECT_FALSE(clickhouse_row_lines("[{\"a\":\"open}]"));
}

// Settings for a sink stage that reads the relation up. The password is an unusual word so that a
// search for it in an error message cannot match by chance.
Json ch_sink_json(const std::string& url, std::uint64_t batch = 10000) {
  return Json{{"relation", "up"}, {"endpoint", url}, {"table", "events"}, {"database", "db"},
              {"user", "loader"}, {"password", "pw-never-shown"}, {"batch_size", batch}};
}

TEST(ClickHouseSink, SendsBatchesAndStopsAtTheFirstFailure) {
  DatabaseStageRun run;
  // With the default batch size of 10000, 25000 rows make two full batches and one of 5000.
  // empty_up is for the zero-row case further down.
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range AS id, 'n' || range AS name FROM range(25000);"
                    "CREATE TABLE empty_up (id INTEGER);"),
            "");
  RecordingPeer ok([](const SeenRequest&, std::size_t) { return ScriptedAnswer{200, ""}; });
  // The slash added to the URL must not show up doubled in the request target checked below.
  auto done = run.call("run_clickhouse_sink", ch_sink_json(ok.url() + "/"), "sink");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "clickhouse: inserted 25000 rows into `db`.`events`");
  auto seen = ok.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::size_t lines[] = {10000, 10000, 5000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(testing_support::line_count(seen[i].body), lines[i]);
    // The last line of a batch ends with a newline too, so no row is left unterminated at a batch
    // boundary.
    EXPECT_TRUE(seen[i].body.ends_with("\n"));
    EXPECT_EQ(seen[i].target, "/?query=INSERT%20INTO%20%60db%60.%60events%60%20FORMAT%20JSONEachRow");
    EXPECT_EQ(seen[i].header("X-ClickHouse-User"), "loader");
    EXPECT_EQ(seen[i].header("X-ClickHouse-Key"), "pw-never-shown");
    EXPECT_FALSE(seen[i].has_header("X-ClickHouse-Database"));
  }
  // Row 0 comes first in the first batch, with its columns in table order.
  EXPECT_TRUE(seen[0].body.starts_with("{\"id\":0,\"name\":\"n0\"}\n")) << seen[0].body.substr(0, 60);

  // The third request fails: the first two stay sent, the error names the table and cuts the
  // answer to 300 characters (characters, not bytes).
  std::string long_body;
  // The peer's handler refers to this string, so it is declared before the peer and outlives it.
  for (int i = 0; i < 400; ++i) long_body += "é";
  RecordingPeer third_fails([&](const SeenRequest&, std::size_t n) {
    // The index counts from zero for each peer, so 2 is the third request.
    return n == 2 ? ScriptedAnswer{500, long_body} : ScriptedAnswer{200, ""};
  });
  auto failed = run.call("run_clickhouse_sink", ch_sink_json(third_fails.url()), "sink");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  std::string cut;
  // An é takes two bytes, so 300 characters are 600 bytes; a cut by bytes would leave just 150 of
  // them.
  for (int i = 0; i < 300; ++i) cut += "é";
  // The 20000 rows are the two batches of 10000 that were accepted before the failure. The user
  // needs that number because a plain rerun would insert them again.
  EXPECT_EQ(failed.error().message(), "ClickHouse HTTP 500 on insert into `db`.`events`: " + cut +
                                          " (batch 3 of 3; 20000 rows of earlier batches were written)");
  // Exactly three requests: the failed batch is not sent a second time.
  EXPECT_EQ(third_fails.requests().size(), 3u);

  // Values DuckDB prints in its own way reach ClickHouse as valid JSON.
  ASSERT_EQ(run.sql("CREATE TABLE odd AS SELECT 'nan'::DOUBLE AS x, 'a\nb \"q\" NaN,' AS s, [1.5, 'inf'::DOUBLE] AS l, "
                    "{'k': NULL} AS st, 170141183460469231731687303715884105727::HUGEINT AS h;"),
            "");
  // Goes to the first peer again and becomes its fourth request, which the later counts rely on.
  Json odd = ch_sink_json(ok.url());
  odd["relation"] = "odd";
  ASSERT_TRUE(run.call("run_clickhouse_sink", odd, "sink"));
  const std::string line = ok.requests().back().body;
  // Both sides go through the same parser, which reads an integer beyond 64 bits as a double. This
  // shows that the value was sent as a number and not as a string, but does not compare its last
  // digits.
  EXPECT_EQ(Json::parse(line), Json::parse(R"({"x":null,"s":"a\nb \"q\" NaN,","l":[1.5,null],"st":{"k":null},
                                              "h":170141183460469231731687303715884105727})"))
      << line;

  Json empty = ch_sink_json(ok.url());
  empty["relation"] = "empty_up";
  auto nothing = run.call("run_clickhouse_sink", empty, "sink");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "clickhouse: 0 rows to insert into events");
  // Still three batches plus the odd row: an empty relation succeeds without contacting the
  // server.
  EXPECT_EQ(ok.requests().size(), 4u);

  // Nothing listens: a transport error, and the password is not in it.
  auto refused = run.call("run_clickhouse_sink", ch_sink_json("http://127.0.0.1:1"), "sink");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("ClickHouse HTTP transport: ")) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("pw-never-shown"), std::string::npos);

  // This comes last because the flag belongs to the context that the calls of this run share. The
  // unchanged count of 4 shows that a cancelled sink sends nothing.
  run.ctx().cancel->store(true);
  auto cancelled = run.call("run_clickhouse_sink", ch_sink_json(ok.url()), "sink");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(ok.requests().size(), 4u);
}

TEST(ClickHouseSource, SendsTheDatabaseHeaderAndReportsBadAnswers) {
  DatabaseStageRun run;
  // The answer is picked by how the body starts, not by the whole body, because the source appends
  // FORMAT JSON to the query.
  RecordingPeer peer([](const SeenRequest& r, std::size_t) {
    if (r.body.starts_with("bad")) return ScriptedAnswer{200, "not json"};
    if (r.body.starts_with("none")) return ScriptedAnswer{200, R"({"meta":[]})"};
    if (r.body.starts_with("fail")) return ScriptedAnswer{404, "Code: 60. Table doesn't exist"};
    // The first id is 2^53 + 1, the smallest positive integer a double cannot hold. If it passed
    // through a double on the way it would come back as 9007199254740992.
    return ScriptedAnswer{200, R"({"data":[{"id":9007199254740993,"s":"a"},{"id":2,"s":null}],"rows":2})"};
  });
  Json s{{"node_id", "ch_rows"}, {"endpoint", peer.url()}, {"query", "SELECT * FROM t;"}, {"database", "analytics"}};
  auto done = run.call("run_clickhouse_source", s, "ch_rows");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "clickhouse: materialized 2 rows into ch_rows");
  // The ids are cast to text so that their digits are compared exactly.
  EXPECT_EQ(run.rows("SELECT id::VARCHAR AS id, s FROM ch_rows ORDER BY s NULLS LAST"),
            Json::parse(R"([{"id":"9007199254740993","s":"a"},{"id":"2","s":null}])"));
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/?output_format_json_quote_64bit_integers=0");
  // The semicolon after the query is gone, so the format clause is still part of the statement.
  EXPECT_EQ(seen[0].body, "SELECT * FROM t FORMAT JSON");
  EXPECT_EQ(seen[0].header("X-ClickHouse-Database"), "analytics");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  EXPECT_FALSE(seen[0].has_header("X-ClickHouse-User"));

  // Each query selects one of the peer's bad answers and is paired with the start of the message
  // it must give. An answer with status 200 can still fail: either it is not JSON, or it has no
  // rows from which to take column types.
  const std::pair<std::string, std::string> failures[] = {
      {"bad", "ClickHouse response not JSON: "},
      {"none", "ch_rows: query returned 0 records and no schema is declared to type an empty result"},
      {"fail", "ClickHouse HTTP 404 on query: Code: 60. Table doesn't exist"},
  };
  for (const auto& [query, message] : failures) {
    // Only the query changes, so the node id stays ch_rows and appears in the message about the
    // empty result.
    s["query"] = query;
    auto r = run.call("run_clickhouse_source", s, "ch_rows");
    ASSERT_FALSE(r) << query;
    EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
  }
}

TEST(ClickHouseSink, RowsAndThePasswordGoNowhereARedirectPoints) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range AS id FROM range(3);"), "");
  RecordingPeer elsewhere([](const SeenRequest&, std::size_t) { return ScriptedAnswer{200, ""}; });
  // The port is whatever follows the last colon of the URL; it is needed to address the same peer
  // under another host name.
  const std::string port = elsewhere.url().substr(elsewhere.url().rfind(':') + 1);
  // Two spellings of the target are tried, the peer's own URL and the name localhost, so that a
  // check on the host name alone would not be enough to pass.
  for (const std::string& target : {elsewhere.url() + "/elsewhere", "http://localhost:" + port + "/elsewhere"}) {
    // Status 307 tells a client to repeat the request with the same method and body, so following
    // it would hand over the rows and the login headers. A new peer for each target starts its
    // request count at zero.
    RecordingPeer redirecting(
        [&](const SeenRequest&, std::size_t) { return ScriptedAnswer{307, "", {{"Location", target}}}; });
    auto r = run.call("run_clickhouse_sink", ch_sink_json(redirecting.url()), "sink");
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().message().starts_with("ClickHouse HTTP transport: the redirect to " + target +
                                                " was not followed"))
        << r.error().message();
    EXPECT_EQ(r.error().message().find("pw-never-shown"), std::string::npos);
    EXPECT_EQ(redirecting.requests().size(), 1u);
  }
  // This is the real proof: the error text alone would not show whether something had already
  // reached the second peer.
  EXPECT_TRUE(elsewhere.requests().empty());
}

// What the real server says reaches the user as it said it: an exception raised after the answer
// began, and the rows a failed insert left in the table.
TEST(ClickHouseRoundTrip, ServerErrorsAndWhatLandedBeforeThem) {
  testing_clickhouse::PrivateClickHouse ch;
  std::string why = ch.start();
  // Must come before the assertion, which accepts only an empty string and would turn a machine
  // without the server into a failure.
  if (why == "skip") GTEST_SKIP() << "clickhouse-server is not installed";
  ASSERT_EQ(why, "") << why;
  const std::string user = testing_clickhouse::PrivateClickHouse::kUser;
  const std::string password = testing_clickhouse::PrivateClickHouse::kPassword;
  DatabaseStageRun run;

  // Far more output than the server buffers before it sends its status line.
  Json source{{"node_id", "ch_rows"}, {"endpoint", ch.url()}, {"user", user}, {"password", password},
              {"query", "SELECT number, throwIf(number = 300000) AS boom FROM system.numbers LIMIT 1000000"}};
  auto failed = run.call("run_clickhouse_source", source, "ch_rows");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("ClickHouse failed while sending the query's result: Code: 395"))
      << failed.error().message().substr(0, 400);
  EXPECT_NE(failed.error().message().find("Exception"), std::string::npos);

  // The third batch holds a value the column cannot take: two batches landed and stay.
  ASSERT_EQ(ch.query("CREATE TABLE default.landed (id Int64, v Int32) ENGINE = Memory"), "");
  // The batch size below is 1000, so row 2500 falls in the third batch, rows 2000 to 2999. The
  // CASE makes v a text column, and the server reads '1' into Int32 but not 'x'.
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range AS id, CASE WHEN range = 2500 THEN 'x' ELSE '1' END AS v "
                    "FROM range(3000);"),
            "");
  Json sink{{"relation", "up"}, {"endpoint", ch.url()}, {"table", "landed"}, {"database", "default"},
            {"user", user}, {"password", password}, {"batch_size", 1000}};
  auto stopped = run.call("run_clickhouse_sink", sink, "sink");
  ASSERT_FALSE(stopped);
  // Just the start, the presence of a code and the end are checked, since the text in between is
  // the server's own.
  EXPECT_TRUE(stopped.error().message().starts_with("ClickHouse HTTP "))  << stopped.error().message();
  EXPECT_NE(stopped.error().message().find("Code: "), std::string::npos) << stopped.error().message();
  EXPECT_TRUE(stopped.error().message().ends_with("(batch 3 of 3; 2000 rows of earlier batches were written)"))
      << stopped.error().message();
  // Asks the server itself, so that the 2000 in the message is held against what the table really
  // contains.
  EXPECT_EQ(ch.query("SELECT count() FROM default.landed"), "2000\n");
}

// The real server: the runner's own run of a sink then a source, in a folder whose name holds a
// quote (the staged file of the source's rows is named in SQL).
TEST(ClickHouseRoundTrip, RunnerWritesBatchesAndReadsThemBack) {
  testing_clickhouse::PrivateClickHouse ch;
  std::string why = ch.start();
  if (why == "skip") GTEST_SKIP() << "clickhouse-server is not installed";
  ASSERT_EQ(why, "") << why;
  ASSERT_EQ(ch.query("CREATE TABLE default.events (id Int64, name String, score Nullable(Float64)) ENGINE = Memory"), "");

  testing_support::ScratchDir scratch;
  const std::filesystem::path dir = scratch.path() / "it's here";
  std::filesystem::create_directories(dir);
  const std::string user = testing_clickhouse::PrivateClickHouse::kUser;
  const std::string password = testing_clickhouse::PrivateClickHouse::kPassword;
  // No batch size is set, so the sink's default applies. The endpoint is given with a trailing
  // slash here and without one in the read pipeline.
  const std::string write = R"({"nodes":[
    {"id":"gen","type":"source","position":{"x":0,"y":0},"data":{"label":"Gen","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"to_ch","type":"sink","position":{"x":1,"y":0},"data":{"label":"To ClickHouse","componentId":"snk.clickhouse",
     "properties":{"endpoint":")" + ch.url() + R"(/","tableName":"events","database":"default","user":")" + user +
                            R"(","password":")" + password + R"("}}}],
    "edges":[{"id":"e1","source":"gen","target":"to_ch"}]})";
  std::string csv = "id,name,score\n";
  // Even rows get a score such as 2.5 for row 4, and odd rows an empty field, so half of the 25000
  // rows test the path of nulls.
  for (int i = 0; i < 25000; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "," + (i % 2 == 0 ? std::to_string(i / 2) + ".5" : "") + "\n";
  e2e::write_text(dir / "in.csv", csv);
  e2e::write_text(dir / "write.json", write);
  auto wrote = e2e::run_runner({"--pipeline", "write.json"}, dir);
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  EXPECT_NE(wrote.out.find("clickhouse: inserted 25000 rows into `default`.`events`"), std::string::npos) << wrote.out;
  EXPECT_EQ(wrote.out.find(password), std::string::npos);
  EXPECT_EQ(wrote.err.find(password), std::string::npos);
  // The three numbers catch different faults: a lost batch changes the count, a repeated or
  // swapped row changes the sum of 0 to 24999, which is 312487500, and a null stored as 0 changes
  // the 12500.
  EXPECT_EQ(ch.query("SELECT count(), sum(id), countIf(score IS NULL) FROM default.events"), "25000\t312487500\t12500\n");

  // Reads by table name without a query, so the source has to build the SELECT itself.
  const std::string read = R"({"nodes":[
    {"id":"from_ch","type":"source","position":{"x":0,"y":0},"data":{"label":"From ClickHouse","componentId":"src.clickhouse",
     "properties":{"endpoint":")" + ch.url() + R"(","tableName":"events","database":"default","user":")" + user +
                           R"(","password":")" + password + R"("}}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"from_ch","target":"out"}]})";
  e2e::write_text(dir / "read.json", read);
  auto got = e2e::run_runner({"--pipeline", "read.json"}, dir);
  ASSERT_EQ(got.code, 0) << got.out << got.err;
  EXPECT_NE(got.out.find("clickhouse: materialized 25000 rows into from_ch"), std::string::npos) << got.out;
  const auto lines = e2e::lines_of(e2e::read_text(dir / "out.csv"));
  // One header line plus 25000 rows.
  ASSERT_EQ(lines.size(), 25001u);
  EXPECT_EQ(lines[0], "id,name,score");

  // Nothing the runs left behind (logs, run records, caches) holds the password; only the
  // pipeline files the test wrote do.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Skips the pipeline files at the top of the folder, while .json files in subfolders are still
    // searched.
    if (!entry.is_regular_file() || (entry.path().extension() == ".json" && entry.path().parent_path() == dir)) continue;
    // Database and CSV files are not searched.
    if (entry.path().extension() == ".duckdb" || entry.path().extension() == ".csv") continue;
    EXPECT_EQ(e2e::read_text(entry.path()).find(password), std::string::npos) << entry.path();
  }

  // A wrong password: the server's 401 comes back, without the password.
  std::string wrong = read;
  // Replaces the first match, which is enough because the password is put into the read pipeline
  // once.
  wrong.replace(wrong.find(password), password.size(), "not-the-password");
  e2e::write_text(dir / "wrong.json", wrong);
  auto refused = e2e::run_runner({"--pipeline", "wrong.json"}, dir);
  EXPECT_NE(refused.code, 0);
  // The message may be on either stream, so both are joined before the search.
  EXPECT_NE((refused.out + refused.err).find("ClickHouse HTTP 401 on query"), std::string::npos) << refused.out << refused.err;
  EXPECT_EQ((refused.out + refused.err).find("not-the-password"), std::string::npos);
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// The real server: an incremental load of a ClickHouse table asks the server only for the rows
// past the saved mark, and loads and saves what filtering every row here would.
TEST(ClickHouseRoundTrip, AnIncrementalLoadFetchesOnlyRowsPastTheMark) {
  testing_clickhouse::PrivateClickHouse ch;
  std::string why = ch.start();
  if (why == "skip") GTEST_SKIP() << "clickhouse-server is not installed";
  ASSERT_EQ(why, "") << why;
  ASSERT_EQ(ch.query("CREATE TABLE default.orders (id Int64, item String) ENGINE = MergeTree ORDER BY id"), "");
  ASSERT_EQ(ch.query("INSERT INTO default.orders VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "");
  testing_support::ScratchDir dir;
  // An incremental step on the column id sits between source and sink. The source names a table
  // and not a query, so the condition on the mark can be added to the statement that is sent.
  const std::string p = R"({"nodes":[
    {"id":"orders","type":"source","position":{"x":0,"y":0},"data":{"label":"Orders","componentId":"src.clickhouse",
     "properties":{"endpoint":")" + ch.url() + R"(","tableName":"orders","database":"default","user":")" +
                        testing_clickhouse::PrivateClickHouse::kUser + R"(","password":")" +
                        testing_clickhouse::PrivateClickHouse::kPassword + R"("}}},
    {"id":"fresh","type":"transform","position":{"x":1,"y":0},"data":{"label":"New","componentId":"xf.incremental",
     "properties":{"column":"id"}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"orders","target":"fresh"},{"id":"e2","source":"fresh","target":"out"}]})";
  e2e::write_text(dir.path() / "p.json", p);
  // No mark has been saved yet, so the first run loads all three rows and leaves 3 as the highest
  // id.
  auto first = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("clickhouse: materialized 3 rows into orders"), std::string::npos) << first.out;

  ASSERT_EQ(ch.query("INSERT INTO default.orders VALUES (4, 'd'), (5, 'e')"), "");
  // Same folder and same pipeline, so the saved mark is found again. The source's own count is the
  // point: 2 means the server filtered, whereas filtering here after a full read would report 5.
  auto second = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("clickhouse: materialized 2 rows into orders"), std::string::npos) << second.out;
  auto lines = e2e::lines_of(e2e::read_text(dir.path() / "out.csv"));
  // The row order is not fixed, so the lines are sorted before the comparison. Digits sort before
  // letters, which puts the header last.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"4,d", "5,e", "id,item"}));
}

}  // namespace
}  // namespace sorbel
