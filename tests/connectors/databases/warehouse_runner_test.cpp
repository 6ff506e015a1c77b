// src.snowflake into a CSV file, and a CSV file into snk.databricks, through the real
// sorbel-runner. No Snowflake or Databricks service exists here: both are scripted loopback peers
// (tests/support/scripted_http_peer.h) reached through the nodes' "endpoint" settings. The
// Snowflake node signs in with a key pair read from a key file; neither the key nor the
// Databricks token may show in what the runner prints or leaves in the workspace.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/connectors/databases/warehouse_test_support.h"

namespace sorbel::e2e {
namespace {

using warehouse_testing::ScriptedHttpPeer;
using warehouse_testing::ScriptedReply;
using warehouse_testing::ScriptedRequest;
using warehouse_testing::statement_of;
using warehouse_testing::test_keys;

// Whether a file of the workspace other than those named holds `secret`.
bool warehouse_workspace_holds(const fs::path& dir, std::string_view secret, std::initializer_list<std::string_view> own) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (std::find(own.begin(), own.end(), name) != own.end()) continue;
    if (read_text(entry.path()).find(secret) != std::string::npos) return true;
  }
  return false;
}

TEST(WarehouseRunner, ReadsSnowflakeIntoACsvFileWithAKeyPair) {
  ScriptedHttpPeer snowflake([](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"statementHandle":"01ab","resultSetMetaData":{"rowType":[
        {"name":"ID","type":"fixed","precision":38,"scale":0},{"name":"NAME","type":"text"},
        {"name":"PRICE","type":"fixed","precision":10,"scale":2},{"name":"SOLD_ON","type":"date"}]},
        "data":[["1","Ada","9.50","19000"],["2","O'Brien",null,null]]})"};
  });
  TempDir dir;
  write_text(dir.path() / "rsa_key.p8", test_keys().pkcs8);
  write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"orders","position":{"x":0,"y":0},"data":{"label":"Orders","componentId":"src.snowflake",
     "properties":{"account":"xy12345.us-east-1","authType":"jwt","user":"loader","privateKeyPath":")" +
                                        (dir.path() / "rsa_key.p8").string() + R"(",
                   "database":"SALES","tableName":"ORDERS","warehouse":"WH",
                   "endpoint":")" + snowflake.base_url() + R"(/api/v2/statements"}}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"orders","target":"out"}]})");
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("snowflake: materialized 2 rows (1 partition(s)) into orders"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "ID,NAME,PRICE,SOLD_ON\n1,Ada,9.50,2022-01-08\n2,O'Brien,,\n");

  const auto requests = snowflake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v2/statements");
  EXPECT_EQ(requests[0].body,
            R"({"statement":"SELECT * FROM \"SALES\".\"PUBLIC\".\"ORDERS\"","timeout":60,"database":"SALES","warehouse":"WH"})");
  EXPECT_EQ(requests[0].header("X-Snowflake-Authorization-Token-Type"), "KEYPAIR_JWT");
  EXPECT_TRUE(requests[0].header("Authorization").value_or("").starts_with("Bearer ey"));

  // A line from the middle of the key's body: it may stay only in the key file itself.
  const std::string& pem = test_keys().pkcs8;
  const std::string key_line = pem.substr(pem.find('\n') + 1, 64);
  EXPECT_EQ((r.out + r.err).find(key_line), std::string::npos);
  EXPECT_FALSE(warehouse_workspace_holds(dir.path(), key_line, {"rsa_key.p8"}));
}

TEST(WarehouseRunner, WritesACsvFileIntoDatabricks) {
  ScriptedHttpPeer databricks([](const ScriptedRequest&) {
    return ScriptedReply{.body = R"({"statement_id":"s-1","status":{"state":"SUCCEEDED"}})"};
  });
  TempDir dir;
  write_text(dir.path() / "orders.csv", "id,item\n1,pen\n2,it's ink\n");
  write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"in","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"orders.csv"}}},
    {"id":"dbx","position":{"x":1,"y":0},"data":{"label":"Lake","componentId":"snk.databricks",
     "properties":{"workspace":"dbc-1.cloud.databricks.com","pat":"dapi-e2e-secret","warehouseId":"wh1",
                   "catalog":"main","schema":"sales","tableName":"orders","mode":"upsert","conflictColumns":["id"],
                   "endpoint":")" + databricks.base_url() + R"(/api/2.0/sql/statements/"}}}],
   "edges":[{"id":"e1","source":"in","target":"dbx"}]})");
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("databricks: inserted 2 rows into orders"), std::string::npos) << r.out;
  const auto requests = databricks.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer dapi-e2e-secret");
  EXPECT_EQ(statement_of(requests[0]),
            "MERGE INTO `main`.`sales`.`orders` t USING (SELECT 1 AS `id`, 'pen' AS `item` UNION ALL SELECT 2 AS `id`, "
            "'it''s ink' AS `item`) s ON t.`id` = s.`id` WHEN MATCHED THEN UPDATE SET t.`item` = s.`item` WHEN NOT "
            "MATCHED THEN INSERT (`id`, `item`) VALUES (s.`id`, s.`item`)");
  EXPECT_EQ((r.out + r.err).find("dapi-e2e-secret"), std::string::npos);
  EXPECT_FALSE(warehouse_workspace_holds(dir.path(), "dapi-e2e-secret", {"p.json"}));
}

}  // namespace
}  // namespace sorbel::e2e
