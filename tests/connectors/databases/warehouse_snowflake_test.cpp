// Snowflake: the key-pair token, the SQL API client, the statements both warehouse sinks build,
// and the Snowflake sink and source stages. No Snowflake service exists here: requests go to the
// scripted loopback peer of tests/support/scripted_http_peer.h, which records them exactly.
// Fingerprints and signatures are checked with the openssl program, apart from the code under
// test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>

#include "engine/base/base64_text.h"
#include "engine/connectors/databases/warehouse/snowflake/client.h"
#include "engine/connectors/databases/warehouse/snowflake/jwt.h"
#include "engine/connectors/databases/warehouse/snowflake/stages.h"
#include "engine/connectors/databases/warehouse/sql.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/connectors/databases/warehouse_test_support.h"

namespace sorbel {
namespace {

using testing_support::DatabaseStageRun;
using warehouse_testing::body_json;
using warehouse_testing::own_header_names;
using warehouse_testing::ScriptedHttpPeer;
using warehouse_testing::ScriptedReply;
using warehouse_testing::ScriptedRequest;
using warehouse_testing::statement_of;
using warehouse_testing::test_keys;

SnowflakeAuth keypair_auth(std::string user, std::string key) {
  SnowflakeAuth auth;
  auth.kind = SnowflakeAuth::Kind::Jwt;
  auth.user = std::move(user);
  auth.private_key = std::move(key);
  return auth;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(SnowflakeJwt, SignsTheClaimsOfTheKeyPairSignIn) {
  const auto& keys = test_keys();
  ASSERT_EQ(keys.fingerprint.size(), 44u) << keys.fingerprint;
  auto fingerprint = snowflake_public_key_fingerprint(keys.pkcs8);
  ASSERT_TRUE(fingerprint) << fingerprint.error().display();
  EXPECT_EQ(*fingerprint, keys.fingerprint);

  const std::int64_t before = unix_now();
  auto value = snowflake_keypair_jwt("xy12345.us-east-1", keypair_auth("jsmith", keys.pkcs8));
  const std::int64_t after = unix_now();
  ASSERT_TRUE(value) << value.error().display();
  ASSERT_TRUE(value->starts_with("Bearer "));
  const std::string token = value->substr(7);
  const std::size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  ASSERT_NE(dot1, dot2);
  auto header = decode_base64url(token.substr(0, dot1));
  auto claims_text = decode_base64url(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = decode_base64url(token.substr(dot2 + 1));
  ASSERT_TRUE(header && claims_text && signature);
  EXPECT_EQ(*header, R"({"typ":"JWT","alg":"RS256"})");
  const Json claims = Json::parse(*claims_text);
  std::vector<std::string> keys_in_order;
  for (const auto& [k, v] : claims.items()) keys_in_order.push_back(k);
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"iss", "sub", "iat", "exp"}));
  EXPECT_EQ(claims["iss"], "XY12345.JSMITH.SHA256:" + keys.fingerprint);
  EXPECT_EQ(claims["sub"], "XY12345.JSMITH");
  const std::int64_t iat = claims["iat"].get<std::int64_t>();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(claims["exp"].get<std::int64_t>(), iat + 3600);
  EXPECT_TRUE(keys.verifies(token.substr(0, dot2), *signature));
  EXPECT_FALSE(keys.verifies(token.substr(0, dot2) + "x", *signature));

  // The token form is sent as it is; the key is not looked at.
  SnowflakeAuth pat;
  pat.token = "tok-1";
  pat.private_key = "not a key";
  EXPECT_EQ(snowflake_keypair_jwt("a", pat), "Bearer tok-1");
}

TEST(SnowflakeJwt, QualifiesTheUserWithTheAccountPart) {
  struct Case {
    std::string_view account, user, qualified;
  };
  const Case cases[] = {
      {"xy12345.us-east-1", "jsmith", "XY12345.JSMITH"},
      {"myorg-acct1.global", "u", "MYORG.U"},
      {"myorg-acct1", "u", "MYORG-ACCT1.U"},
      {".lead.x", "u", ".LEAD.X.U"},
      {"-x.global", "u", "-X.GLOBAL.U"},
      {"acct", "straße", "ACCT.STRASSE"},
      {"acct", "émile", "ACCT.ÉMILE"},
  };
  for (const Case& c : cases) EXPECT_EQ(snowflake_qualified_user(c.account, c.user), c.qualified) << c.account;
}

TEST(SnowflakeJwt, RefusesKeysOfAnyOtherFormWithoutQuotingThem) {
  const auto& keys = test_keys();
  const std::string broken = "-----BEGIN PRIVATE KEY-----\nMIIE!!!!\n-----END PRIVATE KEY-----\n";
  for (const std::string& pem : {keys.pkcs1, keys.encrypted, keys.ec, std::string("no key here"), broken}) {
    auto value = snowflake_keypair_jwt("acct", keypair_auth("u", pem));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind(), ErrorKind::Config);
    EXPECT_TRUE(value.error().message().starts_with("snowflake jwt: bad PEM: ")) << value.error().message();
    // No line of the key's body reaches the message.
    const std::string body_line = pem.substr(pem.find('\n') + 1, 40);
    if (pem.starts_with("-----")) {
      EXPECT_EQ(value.error().message().find(body_line), std::string::npos);
    }
  }
  // Text before the block is skipped.
  EXPECT_TRUE(snowflake_keypair_jwt("acct", keypair_auth("u", "key of the loader:\n" + keys.pkcs8)));
}

TEST(SnowflakeClient, BuildsTheStatementsUrlFromAHostNameOnly) {
  EXPECT_EQ(snowflake_statements_url("xy12345.us-east-1", std::nullopt),
            "https://xy12345.us-east-1.snowflakecomputing.com/api/v2/statements");
  EXPECT_EQ(snowflake_statements_url("a/b", std::string("http://127.0.0.1:1/x")), "http://127.0.0.1:1/x");
  // The HTTP client behind the agent would read a file:// URL.
  auto file = snowflake_statements_url("a", std::string("file:///etc/passwd"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "snowflake: endpoint \"file:///etc/passwd\" must begin with http:// or https://");
  for (std::string_view account : {"evil.com/x?", "a@b", "a b", "a:80", "a#b"}) {
    auto url = snowflake_statements_url(account, std::nullopt);
    ASSERT_FALSE(url) << account;
    EXPECT_EQ(url.error().kind(), ErrorKind::Config);
    EXPECT_NE(url.error().message().find("may hold only letters, digits"), std::string::npos);
  }
}

struct SubmitCase {
  std::string_view name;
  int status;
  std::string body;
  std::string error;  // empty: success; "{url}" stands for the statements URL
};

TEST(SnowflakeClient, SubmitReadsTheStatementOutcome) {
  const std::string long_body(400, 'x');
  const SubmitCase cases[] = {
      {"success_state", 200, R"({"sqlState":"00000","message":"Statement executed successfully."})", ""},
      {"failed_state", 200, R"({"sqlState":"42S02","message":"Table 'T' does not exist"})",
       "Snowflake statement failed: Table 'T' does not exist (sqlState 42S02)"},
      {"state_without_message", 200, R"({"sqlState":"42S02","message":""})", ""},
      {"answer_not_json", 200, "OK", ""},
      {"error_status", 500, long_body, "Snowflake HTTP 500 from {url}: " + long_body.substr(0, 300)},
  };
  for (const SubmitCase& c : cases) {
    ScriptedHttpPeer peer([&](const ScriptedRequest&) { return ScriptedReply{.status = c.status, .body = c.body}; });
    const std::string url = peer.base_url() + "/api/v2/statements";
    auto done = snowflake_submit_statement({"DB", "PUBLIC", std::nullopt, std::nullopt}, url, {"Bearer t", false},
                                           "SELECT 1", StatementWait{});
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().display();
    } else {
      ASSERT_FALSE(done) << c.name;
      std::string want = c.error;
      if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
      EXPECT_EQ(done.error().kind(), ErrorKind::Query) << c.name;
      EXPECT_EQ(done.error().message(), want) << c.name;
    }
    ASSERT_EQ(peer.request_count(), 1u) << c.name;
    // No warehouse and no role: exactly four keys.
    EXPECT_EQ(peer.requests()[0].body, R"({"statement":"SELECT 1","timeout":60,"database":"DB","schema":"PUBLIC"})");
  }
}

TEST(SnowflakeClient, PollsAHandleAndSignsEveryRequestAsAKeyPair) {
  std::atomic<int> polls{0};
  ScriptedHttpPeer peer([&](const ScriptedRequest& r) {
    if (r.method == "POST") return ScriptedReply{.status = 202, .body = R"({"statementHandle":"01ab-c"})"};
    return ++polls < 4 ? ScriptedReply{.status = 202, .body = R"({"code":"333334","message":"running"})"}
                       : ScriptedReply{.body = R"({"data":[]})"};
  });
  const std::string url = peer.base_url() + "/api/v2/statements";
  auto done = snowflake_submit_statement({"DB", "S", "WH", "R"}, url, {"Bearer jwt", true}, "CREATE TABLE x (a INT)",
                                         StatementWait{.interval = std::chrono::milliseconds(0)});
  ASSERT_TRUE(done) << done.error().display();
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].body,
            R"j({"statement":"CREATE TABLE x (a INT)","timeout":60,"database":"DB","schema":"S","warehouse":"WH","role":"R"})j");
  EXPECT_EQ(own_header_names(requests[0]), (std::vector<std::string>{"Authorization", "Accept", "Content-Type",
                                                                     "X-Snowflake-Authorization-Token-Type"}));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/api/v2/statements/01ab-c");
    EXPECT_EQ(own_header_names(requests[i]),
              (std::vector<std::string>{"Authorization", "Accept", "X-Snowflake-Authorization-Token-Type"}));
    EXPECT_EQ(requests[i].header("X-Snowflake-Authorization-Token-Type"), "KEYPAIR_JWT");
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer jwt");
  }
}

TEST(SnowflakeClient, TheWaitIsBoundedAndEndsWhenTheRunIsCancelled) {
  std::atomic<bool> cancel{false};
  std::atomic<int> gets{0};
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    if (++gets == 3) cancel = true;
    return ScriptedReply{.status = 202, .body = R"({"statementHandle":"h1"})"};
  });
  const std::string url = peer.base_url() + "/api/v2/statements";
  const SnowflakeCredential pat{"Bearer t", false};
  auto timed_out = snowflake_poll_statement(url, pat, "h1", StatementWait{.interval = std::chrono::milliseconds(0)});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "Snowflake statement h1 did not complete within 30s of polling");
  EXPECT_EQ(peer.request_count(), 60u);
  for (const auto& r : peer.requests()) EXPECT_FALSE(r.header("X-Snowflake-Authorization-Token-Type"));

  peer.clear();
  gets = 0;
  cancel = false;
  auto stopped = snowflake_poll_statement(
      url, pat, "h1", StatementWait{.interval = std::chrono::milliseconds(0), .cancel = &cancel});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(peer.request_count(), 3u);
}

JsonValue row(const char* text) { return JsonValue(Json::parse(text)); }

struct StatementCase {
  std::string_view name;
  WarehouseDialect dialect;
  std::vector<std::string> keys;
  std::optional<std::string> delete_column;
  std::vector<const char*> rows;
  std::string statement;
};

TEST(WarehouseStatements, InsertAndMergeText) {
  const StatementCase cases[] = {
      {"snowflake_insert", WarehouseDialect::Snowflake, {}, std::nullopt,
       {R"({"id":1,"s":"a\\b'c","j":{"k":[1,"x"]}})", R"({"s":null,"extra":5})", "[1,2]"},
       R"(INSERT INTO T ("id", "s", "j") VALUES (1, 'a\\b''c', PARSE_JSON('{"k":[1,"x"]}')), (NULL, NULL, NULL), (NULL, NULL, NULL))"},
      {"snowflake_merge_with_delete", WarehouseDialect::Snowflake, {"id"}, "_change_type",
       {R"({"id":1,"name":"Ada","_change_type":"upsert"})", R"({"id":2,"name":null,"_change_type":"delete"})"},
       R"(MERGE INTO T t USING (SELECT 1 AS "id", 'Ada' AS "name", 'upsert' AS "_change_type" UNION ALL )"
       R"(SELECT 2 AS "id", NULL AS "name", 'delete' AS "_change_type") s ON t."id" = s."id")"
       R"( WHEN MATCHED AND s."_change_type" = 'de\\l''ete' THEN DELETE WHEN MATCHED THEN UPDATE SET "name" = s."name")"
       R"( WHEN NOT MATCHED AND (s."_change_type" IS NULL OR s."_change_type" <> 'de\\l''ete') THEN INSERT ("id", "name"))"
       R"( VALUES (s."id", s."name"))"},
      {"databricks_merge_every_column_a_key", WarehouseDialect::Databricks, {"a", "b`c"}, std::nullopt,
       {R"({"a":1,"b`c":true})"},
       "MERGE INTO T t USING (SELECT 1 AS `a`, TRUE AS `b``c`) s ON t.`a` = s.`a` AND t.`b``c` = s.`b``c` WHEN NOT "
       "MATCHED THEN INSERT (`a`, `b``c`) VALUES (s.`a`, s.`b``c`)"},
      {"databricks_update_list", WarehouseDialect::Databricks, {"a"}, std::nullopt, {R"({"a":1,"v":2})"},
       "MERGE INTO T t USING (SELECT 1 AS `a`, 2 AS `v`) s ON t.`a` = s.`a` WHEN MATCHED THEN UPDATE SET t.`v` = "
       "s.`v` WHEN NOT MATCHED THEN INSERT (`a`, `v`) VALUES (s.`a`, s.`v`)"},
  };
  for (const StatementCase& c : cases) {
    std::vector<JsonValue> rows;
    for (const char* r : c.rows) rows.push_back(row(r));
    WarehouseWrite w;
    w.dialect = c.dialect;
    w.target = "T";
    for (const auto& [k, v] : rows.front()->items()) w.row_columns.push_back(k);
    w.write_columns = warehouse_write_columns(w.row_columns, c.delete_column);
    w.conflict_columns = c.keys;
    w.delete_column = c.delete_column;
    w.delete_value = "de\\l'ete";
    EXPECT_EQ(warehouse_batch_statement(w, rows), c.statement) << c.name;
  }
  EXPECT_EQ(unique_result_names(std::vector<std::string>{"ID", "ID", "ID_1", "ID"}),
            (std::vector<std::string>{"ID", "ID_1", "ID_1_1", "ID_2"}));
}

Json sf_sink_settings(const std::string& url) {
  return Json{{"relation", "up"},     {"account", "xy12345"}, {"database", "DB"},     {"table", "T"},
              {"conflict_columns", Json::array()}, {"delete_value", "delete"}, {"endpoint", url},
              {"auth", {{"kind", "pat"}, {"token", "pat-never-shown"}}},
              {"schema", nullptr},    {"warehouse", "WH"},    {"role", nullptr},      {"delete_column", nullptr},
              {"batch_size", 1000},   {"overwrite", true},    {"poll_interval_ms", 0}};
}

TEST(SnowflakeSink, CreatesEmptiesAndInsertsInBatches) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range::BIGINT AS id, (range / 8)::DECIMAL(18,3) AS amount, "
                    "TIMESTAMPTZ '2024-01-01 00:00:00+00' AS at, uuid() AS u, "
                    "CASE WHEN range = 0 THEN 'a\\b''c' ELSE 'n' END AS note FROM range(2500);"
                    "CREATE TABLE empty_up (id INTEGER);"),
            "");
  std::atomic<int> fail_at{-1};
  std::atomic<int> n{0};
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    if (++n == fail_at) return ScriptedReply{.body = R"({"sqlState":"22000","message":"boom"})"};
    return ScriptedReply{.body = R"({"sqlState":"00000","message":"ok","data":[]})"};
  });
  const std::string url = peer.base_url() + "/api/v2/statements";
  auto done = run.call("run_snowflake_sink", sf_sink_settings(url), "sink");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "snowflake: inserted 2500 rows into T");
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(statement_of(sent[0]),
            R"(CREATE TABLE IF NOT EXISTS "DB"."PUBLIC"."T" ("id" BIGINT, "amount" DECIMAL(18,3), "at" TIMESTAMP_TZ, )"
            R"("u" VARCHAR, "note" VARCHAR))");
  EXPECT_EQ(statement_of(sent[1]), R"(TRUNCATE TABLE "DB"."PUBLIC"."T")");
  const std::size_t tuples[] = {1000, 1000, 500};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string statement = statement_of(sent[2 + i]);
    EXPECT_TRUE(statement.starts_with(R"(INSERT INTO "DB"."PUBLIC"."T" ("id", "amount", "at", "u", "note") VALUES ()"))
        << statement.substr(0, 120);
    std::size_t count = 1;
    for (std::size_t at = 0; (at = statement.find("), (", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, tuples[i]);
  }
  EXPECT_NE(statement_of(sent[2]).find(R"('a\\b''c')"), std::string::npos);
  for (const auto& r : sent) {
    EXPECT_EQ(body_json(r)["warehouse"], "WH");
    EXPECT_EQ(body_json(r)["schema"], "PUBLIC");
    EXPECT_EQ(r.header("Authorization"), "Bearer pat-never-shown");
  }

  // The third batch fails: the two before it stay written, and the error says so.
  peer.clear();
  fail_at = 10;  // five requests above, then CREATE, TRUNCATE, two batches
  auto failed = run.call("run_snowflake_sink", sf_sink_settings(url), "sink");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Snowflake statement failed: boom (sqlState 22000) (batch 3 of 3; 2000 rows of earlier batches were written)");
  EXPECT_EQ(peer.request_count(), 5u);

  // Nothing upstream: no request, not even the CREATE.
  peer.clear();
  Json empty = sf_sink_settings(url);
  empty["relation"] = "empty_up";
  EXPECT_EQ(run.call("run_snowflake_sink", empty, "sink"), "snowflake: 0 rows to insert into T");
  EXPECT_EQ(peer.request_count(), 0u);

  // A key the token cannot be signed with fails before any request.
  Json bad_key = sf_sink_settings(url);
  bad_key["auth"] = snowflake_auth_json(keypair_auth("u", test_keys().pkcs1));
  auto refused = run.call("run_snowflake_sink", bad_key, "sink");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_EQ(peer.request_count(), 0u);

  // Nothing listens: a transport error without the token.
  auto unreachable = run.call("run_snowflake_sink", sf_sink_settings("http://127.0.0.1:1/api/v2/statements"), "sink");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("Snowflake HTTP transport to http://127.0.0.1:1/api/v2/statements: "))
      << unreachable.error().message();
  EXPECT_EQ(unreachable.error().message().find("pat-never-shown"), std::string::npos);

  run.ctx().cancel->store(true);
  auto cancelled = run.call("run_snowflake_sink", sf_sink_settings(url), "sink");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  for (const auto& r : peer.requests()) EXPECT_FALSE(statement_of(r).starts_with("INSERT"));
}

TEST(SnowflakeSink, MergesOnTheKeysWithoutCreatingTheDeleteColumn) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'Ada', 'upsert'), (2, NULL, 'delete')) "
                    "v(id, name, _change_type);"),
            "");
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.body = R"({"data":[]})"}; });
  Json s = sf_sink_settings(peer.base_url() + "/api/v2/statements");
  s["conflict_columns"] = Json::array({"id"});
  s["delete_column"] = "_change_type";
  s["overwrite"] = false;
  s["schema"] = "S";
  auto done = run.call("run_snowflake_sink", s, "sink");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "snowflake: merged 2 rows into T");
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(statement_of(sent[0]), R"(CREATE TABLE IF NOT EXISTS "DB"."S"."T" ("id" BIGINT, "name" VARCHAR))");
  EXPECT_EQ(statement_of(sent[1]),
            R"(MERGE INTO "DB"."S"."T" t USING (SELECT 1 AS "id", 'Ada' AS "name", 'upsert' AS "_change_type" UNION ALL )"
            R"(SELECT 2 AS "id", NULL AS "name", 'delete' AS "_change_type") s ON t."id" = s."id" WHEN MATCHED AND )"
            R"(s."_change_type" = 'delete' THEN DELETE WHEN MATCHED THEN UPDATE SET "name" = s."name" WHEN NOT MATCHED )"
            R"(AND (s."_change_type" IS NULL OR s."_change_type" <> 'delete') THEN INSERT ("id", "name") VALUES )"
            R"((s."id", s."name"))");
}

Json sf_source_settings(const std::string& url) {
  return Json{{"node_id", "sf_rows"}, {"account", "xy12345"}, {"query", "SELECT * FROM T"},
              {"endpoint", url},      {"auth", {{"kind", "pat"}, {"token", "t"}}},
              {"database", "DB"},     {"schema", nullptr},    {"warehouse", nullptr},
              {"role", nullptr},      {"poll_interval_ms", 0}};
}

TEST(SnowflakeSource, PollsThenLandsEveryPartitionTyped) {
  const std::string row_type = R"([
      {"name":"ID","type":"FIXED","precision":38,"scale":0},
      {"name":"ID","type":"fixed","precision":18,"scale":0},
      {"name":"AMT","type":"fixed","precision":10,"scale":2},
      {"name":"R","type":"fixed","precision":3,"scale":5},
      {"name":"D","type":"date"},
      {"name":"T","type":"timestamp_ntz"},
      {"name":"B","type":"boolean"},
      {"name":"BIN","type":"binary"},
      {"name":"NOTE"}])";
  std::atomic<int> polls{0};
  ScriptedHttpPeer peer([&](const ScriptedRequest& r) {
    if (r.method == "POST") return ScriptedReply{.status = 202, .body = R"({"statementHandle":"01ab"})"};
    if (r.query == "partition=1")
      return ScriptedReply{.body = R"({"data":[["2","3","0.50","0.1","1","0.5","false",null,"x"]]})"};
    if (r.query == "partition=2") return ScriptedReply{.body = R"([["3","4","1.00","0.2","2","1","true","00","y"]])"};
    if (++polls == 1) return ScriptedReply{.status = 202, .body = R"({"code":"333334"})"};
    return ScriptedReply{.body = R"({"statementHandle":"01ab","resultSetMetaData":{"rowType":)" + row_type +
                                 R"(,"partitionInfo":[{},{},{}]},"data":[)"
                                 R"(["170141183460469231731687303715884105727","1","12.34","0.12345","19000",)"
                                 R"("1700000000.123000000","true","48656C6C6F","it's"],)"
                                 R"([null,null,null,null,null,null,null,null,null]]})"};
  });
  DatabaseStageRun run;
  auto done = run.call("run_snowflake_source", sf_source_settings(peer.base_url() + "/api/v2/statements"), "sf_rows");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "snowflake: materialized 4 rows (3 partition(s)) into sf_rows");
  const auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].body, R"({"statement":"SELECT * FROM T","timeout":60,"database":"DB"})");
  EXPECT_EQ(sent[1].target, "/api/v2/statements/01ab");
  EXPECT_EQ(sent[3].target, "/api/v2/statements/01ab?partition=1");
  EXPECT_EQ(sent[4].target, "/api/v2/statements/01ab?partition=2");

  EXPECT_EQ(run.rows("SELECT column_name, column_type FROM (DESCRIBE sf_rows)"), Json::parse(R"j([
      {"column_name":"ID","column_type":"HUGEINT"},{"column_name":"ID_1","column_type":"BIGINT"},
      {"column_name":"AMT","column_type":"DECIMAL(10,2)"},{"column_name":"R","column_type":"DECIMAL(3,3)"},
      {"column_name":"D","column_type":"DATE"},{"column_name":"T","column_type":"TIMESTAMP"},
      {"column_name":"B","column_type":"BOOLEAN"},{"column_name":"BIN","column_type":"BLOB"},
      {"column_name":"NOTE","column_type":"VARCHAR"}])j"));
  EXPECT_EQ(run.rows("SELECT ID::VARCHAR AS id, AMT::VARCHAR AS amt, D::VARCHAR AS d, T::VARCHAR AS t, "
                     "decode(BIN) AS bin, NOTE FROM sf_rows WHERE ID_1 = 1"),
            Json::parse(R"([{"id":"170141183460469231731687303715884105727","amt":"12.34","d":"2022-01-08",
                             "t":"2023-11-14 22:13:20.123","bin":"Hello","NOTE":"it's"}])"));
  EXPECT_EQ(run.rows("SELECT count(*) AS n FROM sf_rows WHERE ID IS NULL"), Json::parse(R"([{"n":1}])"));
}

struct ShapeCase {
  std::string_view name;
  std::string first;  // the POST's answer
  std::string partition;
  std::string error;
};

TEST(SnowflakeSource, RefusesAnswersItCannotAlignAndKeepsTheOldTable) {
  const ShapeCase cases[] = {
      {"neither", R"({"message":"ok"})", "", "Snowflake response has neither data nor statementHandle"},
      {"no_row_type", R"({"data":[]})", "", "Snowflake response missing resultSetMetaData.rowType"},
      {"nameless_column", R"({"data":[],"resultSetMetaData":{"rowType":[{"type":"text"}]}})", "",
       "Snowflake rowType has a column with no name; cannot align result columns"},
      {"pages_without_handle", R"({"data":[],"resultSetMetaData":{"rowType":[{"name":"A"}],"partitionInfo":[{},{}]}})",
       "", "Snowflake paged response missing statementHandle"},
      {"odd_partition",
       R"({"statementHandle":"h","data":[],"resultSetMetaData":{"rowType":[{"name":"A"}],"partitionInfo":[{},{}]}})",
       R"({"x":1})", "Snowflake partition 1 returned no row data (unexpected response shape)"},
      {"not_json", "<html>", "", "Snowflake response not JSON: "},
  };
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE sf_rows AS SELECT 'old' AS kept;"), "");
  for (const ShapeCase& c : cases) {
    ScriptedHttpPeer peer([&](const ScriptedRequest& r) {
      return ScriptedReply{.body = r.method == "POST" ? c.first : c.partition};
    });
    auto failed = run.call("run_snowflake_source", sf_source_settings(peer.base_url() + "/s"), "sf_rows");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_TRUE(failed.error().message().starts_with(c.error)) << c.name << ": " << failed.error().message();
  }
  // A value that does not convert fails naming its column, and the earlier table stays.
  ScriptedHttpPeer bad_value([](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"data":[["1"],["zz"]],"resultSetMetaData":{"rowType":[
        {"name":"AMOUNT","type":"fixed","precision":10,"scale":0}]}})"};
  });
  auto failed = run.call("run_snowflake_source", sf_source_settings(bad_value.base_url() + "/s"), "sf_rows");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("AMOUNT"), std::string::npos) << failed.error().message();
  EXPECT_EQ(run.rows("SELECT * FROM sf_rows"), Json::parse(R"([{"kept":"old"}])"));
}

}  // namespace
}  // namespace sorbel
