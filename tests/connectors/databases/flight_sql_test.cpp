// The Flight SQL client of the GizmoSQL stages: command encoding, the Handshake and its token,
// statement updates and the query to Parquet. No GizmoSQL server is packaged for this system, so
// the calls go to the fake Flight server of flight_fake/ (grpc++ on loopback), which records what
// it received; the query's batches are the apache-arrow fixtures of flight_fixtures/, written into
// Parquet by the real Arrow writer helper and read back by DuckDB.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/base/base64_text.h"
#include "engine/connectors/databases/arrow/flight/sql_client.h"
#include "engine/connectors/databases/arrow/flight/sql_query.h"
#include "tests/connectors/databases/flight_fake/flight_fake.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeEndpoint;
using testing_support::FakeFlightServer;
using testing_support::FakeHandshake;
using testing_support::FakeQueryAnswer;
using testing_support::FakeStatus;
using testing_support::FakeUpdateAnswer;

GizmoSqlConnSpec spec_for(const FakeFlightServer& server, std::string user = "ann", std::string password = "s3cret") {
  GizmoSqlConnSpec spec;
  spec.host = "127.0.0.1";
  spec.port = static_cast<std::uint16_t>(server.port());
  spec.username = std::move(user);
  spec.password = std::move(password);
  return spec;
}

GizmoSqlLimits short_limits() {
  GizmoSqlLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(1000);
  limits.wait_timeout = std::chrono::milliseconds(500);
  return limits;
}

// ---- Commands ----

TEST(FlightSqlCommands, PackTheStatementIntoAnAny) {
  const std::string url(kCommandStatementQueryUrl);
  std::string expected;
  expected += '\x0A';
  expected += static_cast<char>(url.size());
  expected += url;
  expected += "\x12\x0A\x0A\x08SELECT 1";
  EXPECT_EQ(pack_statement_command(kCommandStatementQueryUrl, "SELECT 1"), expected);
  // An empty query leaves the command, and so the Any's value, out.
  EXPECT_EQ(pack_statement_command(kCommandStatementUpdateUrl, ""),
            std::string("\x0A") + static_cast<char>(kCommandStatementUpdateUrl.size()) + std::string(kCommandStatementUpdateUrl));
  // A statement longer than 127 bytes takes a two-byte length.
  const std::string packed = pack_statement_command("", std::string(200, 'x'));
  EXPECT_EQ(packed.substr(0, 6), std::string("\x12\xCB\x01\x0A\xC8\x01", 6));
}

TEST(FlightSqlCommands, DecodeTheUpdateCount) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::int64_t> count;
  };
  const Case cases[] = {
      {"count", std::string("\x08\x05", 2), 5},
      {"empty_message", "", 0},
      {"later_count_wins", std::string("\x08\x03\x08\x07", 4), 7},
      {"other_fields_skipped", std::string("\x10\x01\x1A\x02hi\x21" "12345678\x2D" "1234\x08\x09", 22), 9},
      {"group_skipped", std::string("\x1B\x08\x01\x1C\x08\x02", 6), 2},
      {"negative_count", std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11), -1},
      {"truncated_varint", std::string("\x08\x85", 2), std::nullopt},
      {"count_not_a_varint", std::string("\x0A\x01x", 3), std::nullopt},
      {"field_zero", std::string("\x00\x01", 2), std::nullopt},
      {"invalid_wire_type", std::string("\x0F", 1), std::nullopt},
      {"truncated_bytes", std::string("\x12\x05" "ab", 4), std::nullopt},
      {"unterminated_group", std::string("\x1B\x08\x01", 3), std::nullopt},
      {"key_above_32_bits", std::string("\x80\x80\x80\x80\x80\x01", 6), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_put_update_result(c.bytes), c.count) << c.name;
}

TEST(FlightSqlCommands, StatusAndUrlTexts) {
  EXPECT_EQ(flight_status_text(16, "bad \"pw\"\n"),
            "code: 'The request does not have valid authentication credentials', message: \"bad \\\"pw\\\"\\n\"");
  EXPECT_EQ(flight_status_text(14, ""), "code: 'The service is currently unavailable'");
  GizmoSqlConnSpec spec;
  spec.host = "h";
  EXPECT_EQ(gizmosql_url(spec), "http://h:31337");
  spec.tls = true;
  EXPECT_EQ(gizmosql_url(spec), "https://h:31337");
}

// ---- Connecting and signing in ----

TEST(FlightSqlConnect, RefusesHostsNoUriHoldsBeforeConnecting) {
  const std::pair<const char*, const char*> cases[] = {
      {"bad host", "gizmosql: bad uri: invalid uri character"},
      {"h\x01", "gizmosql: bad uri: invalid uri character"},
      {"::1", "gizmosql: bad uri: invalid authority"},
      {"user:pw@host", "gizmosql: bad uri: invalid authority"},
      {"host/path", "gizmosql: bad uri: invalid authority"},
      {"[::1", "gizmosql: bad uri: invalid authority"},
  };
  for (const auto& [host, error] : cases) {
    GizmoSqlConnSpec spec;
    spec.host = host;
    auto client = gizmosql_connect(spec, short_limits());
    ASSERT_FALSE(client) << host;
    EXPECT_EQ(client.error().message(), error) << host;
  }
}

TEST(FlightSqlConnect, ServerDownIsATransportError) {
  int port = 0;
  { port = FakeFlightServer().port(); }
  GizmoSqlConnSpec spec;
  spec.host = "127.0.0.1";
  spec.port = static_cast<std::uint16_t>(port);
  auto client = gizmosql_connect(spec, short_limits());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ErrorKind::Query);
  EXPECT_EQ(client.error().message(), fmt::format("gizmosql: connect http://127.0.0.1:{}: transport error", port));
}

TEST(FlightSqlConnect, SignsInWithBasicCredentialsAndSendsTheTokenBackVerbatim) {
  FakeFlightServer server;
  server.set_handshake({.token = "Bearer tok.en-1"});
  const std::vector<std::string> statements{"CREATE TABLE t (a INT)"};
  ASSERT_TRUE(gizmosql_execute_update(spec_for(server), statements));
  // Empty credentials still sign in, as a lone colon.
  ASSERT_TRUE(gizmosql_execute_update(spec_for(server, "", ""), statements));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "Handshake");
  EXPECT_EQ(calls[0].authorization, std::vector<std::string>{"Basic " + encode_base64("ann:s3cret")});
  EXPECT_EQ(calls[0].detail, "1");  // one (empty) HandshakeRequest
  EXPECT_EQ(calls[1].method, "DoPut");
  EXPECT_EQ(calls[1].authorization, std::vector<std::string>{"Bearer tok.en-1"});
  EXPECT_EQ(calls[2].authorization, std::vector<std::string>{"Basic Og=="});
}

TEST(FlightSqlConnect, HandshakeFailures) {
  struct Case {
    const char* name;
    FakeHandshake handshake;
    std::string error;
  };
  const Case cases[] = {
      {"no_token", {.token = std::nullopt}, "gizmosql: server did not return an authorization token"},
      {"refused",
       {.fail = FakeStatus{16, "bad password"}},
       "gizmosql: authentication failed: code: 'The request does not have valid authentication credentials', "
       "message: \"bad password\""},
      {"never_answers", {.stall = true}, "gizmosql: authentication failed: the server did not answer within 1000 ms"},
  };
  for (const Case& c : cases) {
    FakeFlightServer server;
    server.set_handshake(c.handshake);
    auto client = gizmosql_connect(spec_for(server, "ann", "pw-9913"), short_limits());
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().message(), c.error) << c.name;
  }
}

// A self-signed certificate for "localhost", made for the test by the openssl program.
struct TestCertificate {
  testing_support::ScratchDir dir;
  std::string cert, key;
  TestCertificate() {
    auto made = e2e::run_program("/usr/bin/openssl",
                                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", (dir.path() / "key.pem").string(), "-out", (dir.path() / "cert.pem").string(),
                                  "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                                 dir.path());
    EXPECT_EQ(made.code, 0) << made.err;
    cert = e2e::read_text(dir.path() / "cert.pem");
    key = e2e::read_text(dir.path() / "key.pem");
  }
};

TEST(FlightSqlConnect, TlsTrustsTheSystemStoreOrTheGivenRootsOnly) {
  TestCertificate certificate;
  FakeFlightServer server(FakeFlightServer::Tls{certificate.cert, certificate.key});
  GizmoSqlConnSpec spec = spec_for(server);
  spec.host = "localhost";
  spec.tls = true;
  // The system's store does not hold the test's root, and skipping verification is not offered.
  spec.tls_skip_verify = true;
  auto refused = gizmosql_connect(spec, short_limits());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("gizmosql: connect https://localhost:{}: transport error", server.port()));
  EXPECT_EQ(server.count("Handshake"), 0u);

  GizmoSqlLimits trusting = short_limits();
  trusting.roots_file = (certificate.dir.path() / "cert.pem").string();
  auto client = gizmosql_connect(spec, trusting);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->authorization(), "Bearer fake-token-1");

  trusting.roots_file = (certificate.dir.path() / "key.pem").string();
  auto no_roots = gizmosql_connect(spec, trusting);
  ASSERT_FALSE(no_roots);
  EXPECT_EQ(no_roots.error().message(), "gizmosql: tls config: no trusted root certificates in " + trusting.roots_file);
}

// ---- Statement updates ----

TEST(FlightSqlUpdate, OneConnectionBlankStatementsSkippedFirstResultCounted) {
  FakeFlightServer server;
  server.set_update([](const std::string& statement) -> FakeUpdateAnswer {
    if (statement.starts_with(" INSERT")) return {{std::string("\x08\x03", 2), std::string("\x08\x04", 2)}};
    if (statement.starts_with("INSERT")) return {{"\xFF not a result"}};
    if (statement.starts_with("UPDATE")) return {{""}};
    return {};
  });
  const std::vector<std::string> statements{"  \t\n", "CREATE TABLE t (a INT)", " INSERT INTO t VALUES (1) ",
                                            "INSERT INTO t VALUES (2)", "UPDATE t SET a = 3", "\u3000"};
  auto total = gizmosql_execute_update(spec_for(server), statements);
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_EQ(*total, 3);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(server.count("Handshake"), 1u);
  EXPECT_EQ(calls[1].detail, "CREATE TABLE t (a INT)");
  EXPECT_EQ(calls[1].command_type, kCommandStatementUpdateUrl);
  EXPECT_EQ(calls[2].detail, " INSERT INTO t VALUES (1) ");

  auto none = gizmosql_execute_update(spec_for(server), std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(server.count("Handshake"), 2u);
  EXPECT_EQ(server.count("DoPut"), 4u);
}

TEST(FlightSqlUpdate, AFailingStatementStopsTheList) {
  for (bool after_a_result : {false, true}) {
    FakeFlightServer server;
    server.set_update([&](const std::string& statement) -> FakeUpdateAnswer {
      if (statement != "BAD") return {{std::string("\x08\x01", 2)}};
      FakeUpdateAnswer answer{{}, FakeStatus{3, "syntax error at BAD"}};
      if (after_a_result) answer.results.push_back(std::string("\x08\x01", 2));
      return answer;
    });
    auto total = gizmosql_execute_update(spec_for(server), std::vector<std::string>{"GOOD", "BAD", "NEVER"});
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().message(),
              fmt::format("gizmosql: {}: code: 'Client specified an invalid argument', message: \"syntax error at BAD\"",
                          after_a_result ? "do_put drain" : "do_put"));
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].detail, "BAD");
  }
}

// ---- Query to Parquet ----

class FlightSqlQuery : public testing::Test {
 protected:
  FlightSqlQuery() {
    auto library = writer_duckdb_library(run_.ctx());
    EXPECT_TRUE(library) << library.error().display();
    places_.work_dir = fs::path(run_.database()).parent_path();
    if (library) places_.duckdb_library = *library;
    output_ = places_.work_dir / "result.parquet";
  }

  Result<std::uint64_t> query(const std::string& sql, GizmoSqlLimits limits = short_limits()) {
    return gizmosql_query_to_parquet(spec_for(server_), sql, output_, places_, limits);
  }
  Json file_rows(const std::string& select = "*") {
    return run_.rows("SELECT " + select + " FROM read_parquet('" + output_.string() + "')");
  }
  // Files in the folder other than the run database's.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(places_.work_dir))
      if (e.path().filename().string().find(".partial") != std::string::npos) out.push_back(e.path().filename());
    return out;
  }

  FakeFlightServer server_;
  testing_support::DatabaseStageRun run_;
  ArrowWriterPlaces places_;
  fs::path output_;
};

FakeEndpoint endpoint_of(std::string ticket, std::string_view file) {
  FakeEndpoint e;
  e.ticket = std::move(ticket);
  e.messages = testing_support::ipc_file_messages(testing_support::flight_fixture(file));
  return e;
}

TEST_F(FlightSqlQuery, TwoEndpointsLandInTheirOrderWhateverTheServerCounts) {
  server_.set_handshake({.token = "Bearer q-7"});
  server_.set_query([](const std::string&) {
    FakeQueryAnswer a;
    a.endpoints.push_back(endpoint_of("t-a", "endpoint_a.arrows"));
    a.endpoints.push_back(endpoint_of("t-b", "endpoint_b.arrows"));
    a.endpoints[1].location = "grpc+tcp://elsewhere.invalid:1";  // fetched from this server all the same
    a.total_records = 99;
    a.schema = testing_support::ipc_file_schema(testing_support::flight_fixture("endpoint_a.arrows"));
    return a;
  });
  auto rows = query("SELECT id, name FROM people");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, 7u);
  EXPECT_EQ(file_rows().dump(),
            R"([{"id":1,"name":"ann"},{"id":2,"name":"bob"},{"id":3,"name":null},{"id":4,"name":"dan"},)"
            R"({"id":5,"name":"o'hara"},{"id":6,"name":"eve"},{"id":7,"name":"fay"}])");
  auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].method, "GetFlightInfo");
  EXPECT_EQ(calls[1].detail, "SELECT id, name FROM people");
  EXPECT_EQ(calls[1].command_type, kCommandStatementQueryUrl);
  EXPECT_EQ(calls[2].detail, "t-a");
  EXPECT_EQ(calls[3].detail, "t-b");
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].authorization, std::vector<std::string>{"Bearer q-7"});
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FlightSqlQuery, ResultsWithoutBatchesKeepTheirColumns) {
  // No endpoint at all: the FlightInfo's schema. A stream of only its schema, and a FlightInfo
  // without one: the stream's.
  for (bool from_stream : {false, true}) {
    server_.set_query([&](const std::string&) {
      FakeQueryAnswer a;
      if (from_stream)
        a.endpoints.push_back(endpoint_of("t", "empty.arrows"));
      else
        a.schema = testing_support::ipc_file_schema(testing_support::flight_fixture("empty.arrows"));
      return a;
    });
    auto rows = query("SELECT * FROM nothing");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, 0u);
    EXPECT_EQ(run_.rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet('" + output_.string() +
                        "'))")
                  .dump(),
              R"([{"column_name":"id","column_type":"BIGINT"},{"column_name":"name","column_type":"VARCHAR"}])");
  }
}

TEST_F(FlightSqlQuery, TheBatchesColumnsWinOverTheAnnouncedOnes) {
  server_.set_query([](const std::string&) {
    FakeQueryAnswer a;
    a.schema = testing_support::ipc_encapsulated_schema({{"other", std::vector<std::optional<double>>{}}});
    a.endpoints.push_back(endpoint_of("t-b", "endpoint_b.arrows"));
    return a;
  });
  auto rows = query("SELECT id, name FROM people");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, 4u);
  EXPECT_EQ(file_rows("string_agg(name, ',') AS names").dump(), R"([{"names":"dan,o'hara,eve,fay"}])");
  EXPECT_TRUE(leftovers().empty());
}

struct QueryFailure {
  const char* name;
  std::function<FakeQueryAnswer()> answer;
  std::string error;
  std::size_t gets;  // DoGet calls made
};

TEST_F(FlightSqlQuery, FailuresLeaveTheEarlierFileAsItWas) {
  const std::vector<QueryFailure> cases{
      {"no_schema_anywhere", [] { return FakeQueryAnswer{}; }, "gizmosql: response carried no schema", 0},
      {"get_flight_info_refused",
       [] { return FakeQueryAnswer{.fail = FakeStatus{3, "no such table"}}; },
       "gizmosql: get_flight_info: code: 'Client specified an invalid argument', message: \"no such table\"", 0},
      {"second_endpoint_without_ticket",
       [] {
         FakeQueryAnswer a;
         a.endpoints.push_back(endpoint_of("t-a", "endpoint_a.arrows"));
         a.endpoints.push_back(FakeEndpoint{});
         return a;
       },
       "gizmosql: endpoint without a ticket", 0},
      {"dictionary_batch",
       [] {
         FakeQueryAnswer a;
         FakeEndpoint e = endpoint_of("t", "dictionary.arrows");
         // The schema of a plain column, then the dictionary batch of the fixture.
         e.messages[0].header = testing_support::ipc_file_messages(testing_support::flight_fixture("endpoint_b.arrows"))[0].header;
         a.endpoints.push_back(std::move(e));
         return a;
       },
       "gizmosql: decode arrow: the stream carries a dictionary batch, which is not supported", 1},
      {"dictionary_column",
       [] {
         FakeQueryAnswer a;
         a.endpoints.push_back(endpoint_of("t", "dictionary.arrows"));
         return a;
       },
       "gizmosql: decode arrow: column 'color' is dictionary-encoded, which is not supported", 1},
      {"other_columns_later",
       [] {
         FakeQueryAnswer a;
         a.endpoints.push_back(endpoint_of("t-a", "endpoint_a.arrows"));
         a.endpoints.push_back(endpoint_of("t-b", "types.arrows"));
         return a;
       },
       "gizmosql: decode arrow: endpoint 2 sends other columns than the first batch had", 2},
      {"stream_fails_after_a_batch",
       [] {
         FakeQueryAnswer a;
         a.endpoints.push_back(endpoint_of("t-a", "endpoint_a.arrows"));
         a.endpoints[0].fail_after = FakeStatus{13, "disk gone"};
         return a;
       },
       "gizmosql: stream: code: 'Internal error', message: \"disk gone\"", 1},
      {"do_get_refused",
       [] {
         FakeQueryAnswer a;
         a.endpoints.push_back(FakeEndpoint{.ticket = "t", .fail_after = FakeStatus{5, "ticket expired"}});
         return a;
       },
       "gizmosql: do_get: code: 'Some requested entity was not found', message: \"ticket expired\"", 1},
      {"server_goes_quiet",
       [] {
         FakeQueryAnswer a;
         a.endpoints.push_back(endpoint_of("t-a", "endpoint_a.arrows"));
         a.endpoints[0].stall = true;
         return a;
       },
       "gizmosql: stream: the server sent nothing for 500 ms, the most this client waits", 1},
  };
  for (const QueryFailure& c : cases) {
    FakeFlightServer server;
    server.set_query([&](const std::string&) { return c.answer(); });
    e2e::write_text(output_, "the earlier result");
    auto rows = gizmosql_query_to_parquet(spec_for(server), "SELECT 1", output_, places_, short_limits());
    ASSERT_FALSE(rows) << c.name;
    EXPECT_EQ(rows.error().message(), c.error) << c.name;
    EXPECT_EQ(server.count("DoGet"), c.gets) << c.name;
    EXPECT_EQ(e2e::read_text(output_), "the earlier result") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(FlightSqlQuery, TheRunsCancelFlagEndsAWaitingStream) {
  server_.set_query([](const std::string&) {
    FakeQueryAnswer a;
    a.endpoints.push_back(endpoint_of("t-a", "endpoint_a.arrows"));
    a.endpoints[0].stall = true;
    return a;
  });
  std::atomic<bool> cancel{false};
  GizmoSqlLimits limits;  // the default 30-minute wait: only the flag ends it
  limits.cancel = &cancel;
  std::thread canceller([&] {
    e2e::wait_until([&] { return server_.count("DoGet") == 1; }, std::chrono::seconds(10));
    cancel = true;
  });
  auto rows = query("SELECT 1", limits);
  canceller.join();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace sorbel
