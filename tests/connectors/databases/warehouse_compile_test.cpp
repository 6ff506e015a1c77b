// snk.snowflake, src.snowflake, snk.databricks and src.databricks through the node compiler: the
// whole settings record each stage reads back, the stage's shape, and the refusals in the order
// they are checked.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

const NodeInputs kWarehouseWired{{"main", {"up"}}};

Result<PlanStage> warehouse_compile(std::string_view component, const Json& props, const NodeInputs& inputs) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "Node";
  n.data.componentId = std::string(component);
  n.data.properties = JsonValue(props);
  return compile_node_stage(n, component, inputs, {}, {}, {});
}

struct RecordCase {
  std::string_view name, component, props, kind, settings;
};

class WarehouseRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(WarehouseRecords, FillTheWholeRecord) {
  const auto& c = GetParam();
  const bool source = c.component.starts_with("src.");
  auto stage = warehouse_compile(c.component, Json::parse(c.props), source ? NodeInputs{} : kWarehouseWired);
  ASSERT_TRUE(stage) << stage.error().display();
  ASSERT_TRUE(stage->native);
  EXPECT_EQ(stage->native->kind, c.kind);
  EXPECT_EQ(stage->native->settings->dump(), c.settings);
  EXPECT_TRUE(stage->sql.empty());
  EXPECT_EQ(stage->input_relation, source ? std::nullopt : std::optional<std::string>("up"));
  EXPECT_EQ(stage->is_sink(), !source);
}

INSTANTIATE_TEST_SUITE_P(
    Components, WarehouseRecords,
    testing::Values(
        RecordCase{"snowflake_sink_upsert", "snk.snowflake",
                   R"({"account":"xy12345.us-east-1","pat":"p","database":"DB","tableName":"T","mode":"upsert",)"
                   R"("conflictColumns":["id"],"deleteColumn":"op","batchSize":0,"warehouse":"WH","schema":""})",
                   "run_snowflake_sink",
                   R"({"relation":"up","account":"xy12345.us-east-1","database":"DB","table":"T",)"
                   R"("conflict_columns":["id"],"delete_value":"delete","endpoint":null,"auth":{"kind":"pat","token":"p"},)"
                   R"("schema":null,"warehouse":"WH","role":null,"delete_column":"op","batch_size":1000,"overwrite":false})"},
        RecordCase{"snowflake_sink_replace_by_mode", "snk.snowflake",
                   R"({"account":"a_b-c","authType":"jwt","user":"u","privateKeyPem":"PEM","database":"D",)"
                   R"("table":"T2","mode":"replace","batchSize":10,"endpoint":"http://h/x","role":"R","deleteColumn":"d"})",
                   "run_snowflake_sink",
                   R"({"relation":"up","account":"a_b-c","database":"D","table":"T2","conflict_columns":[],)"
                   R"("delete_value":"delete","endpoint":"http://h/x","auth":{"kind":"jwt","user":"u","private_key":"PEM"},)"
                   R"("schema":null,"warehouse":null,"role":"R","delete_column":null,"batch_size":10,"overwrite":true})"},
        RecordCase{"snowflake_source_table", "src.snowflake",
                   R"({"account":"a","pat":"p","database":"D","tableName":"x\"y","query":"  "})", "run_snowflake_source",
                   R"({"node_id":"n1","account":"a","query":"SELECT * FROM \"D\".\"PUBLIC\".\"x\"\"y\"","endpoint":null,)"
                   R"("auth":{"kind":"pat","token":"p"},"database":"D","schema":null,"warehouse":null,"role":null})"},
        RecordCase{"snowflake_source_query", "src.snowflake",
                   R"({"account":"a","authType":"JWT","pat":"p","query":" SELECT 1 ","warehouse":"W","schema":"S"})",
                   "run_snowflake_source",
                   R"({"node_id":"n1","account":"a","query":" SELECT 1 ","endpoint":null,)"
                   R"("auth":{"kind":"pat","token":"p"},"database":null,"schema":"S","warehouse":"W","role":null})"},
        RecordCase{"databricks_sink_overwrite", "snk.databricks",
                   R"({"workspace":"w","pat":"p","warehouseId":"wh","table":"t","mode":"overwrite",)"
                   R"("waitTimeoutSeconds":50,"catalog":"c","batchSize":-1})",
                   "run_databricks_sink",
                   R"({"relation":"up","workspace":"w","pat":"p","warehouse_id":"wh","table":"t","conflict_columns":[],)"
                   R"("delete_value":"delete","endpoint":null,"catalog":"c","schema":null,"delete_column":null,)"
                   R"("batch_size":1000,"wait_timeout_seconds":50,"truncate":true})"},
        RecordCase{"databricks_sink_upsert", "snk.databricks",
                   R"({"workspace":"w","pat":"p","warehouseId":"wh","tableName":"t","mode":"upsert",)"
                   R"("conflictColumns":"id, k","deleteColumn":"op","deleteValue":"gone","waitTimeoutSeconds":51})",
                   "run_databricks_sink",
                   R"({"relation":"up","workspace":"w","pat":"p","warehouse_id":"wh","table":"t",)"
                   R"("conflict_columns":["id","k"],"delete_value":"gone","endpoint":null,"catalog":null,"schema":null,)"
                   R"("delete_column":"op","batch_size":1000,"wait_timeout_seconds":30,"truncate":false})"},
        RecordCase{"databricks_source_catalog_only", "src.databricks",
                   R"({"workspace":"w","pat":"p","warehouseId":"wh","catalog":"c","tableName":"t","waitTimeoutSeconds":0})",
                   "run_databricks_source",
                   R"({"node_id":"n1","workspace":"w","pat":"p","warehouse_id":"wh","query":"SELECT * FROM `t`",)"
                   R"("endpoint":null,"catalog":"c","schema":null,"wait_timeout_seconds":30})"},
        RecordCase{"databricks_source_three_parts", "src.databricks",
                   R"({"workspace":"w","pat":"p","warehouseId":"wh","catalog":"c","schema":"s","tableName":"t`x"})",
                   "run_databricks_source",
                   R"({"node_id":"n1","workspace":"w","pat":"p","warehouse_id":"wh","query":"SELECT * FROM `c`.`s`.`t``x`",)"
                   R"("endpoint":null,"catalog":"c","schema":"s","wait_timeout_seconds":30})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WarehouseCompile, ReadsTheSnowflakeKeyFileWhenThePlanIsBuilt) {
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "rsa_key.p8", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
  Json props{{"account", "a"}, {"authType", "jwt"}, {"user", "u"}, {"privateKeyPem", ""},
             {"privateKeyPath", (dir.path() / "rsa_key.p8").string()}, {"database", "D"}, {"tableName", "T"}};
  auto stage = warehouse_compile("snk.snowflake", props, kWarehouseWired);
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ((*stage->native->settings)["auth"]["private_key"],
            "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
  props["privateKeyPath"] = (dir.path() / "missing.p8").string();
  auto missing = warehouse_compile("src.snowflake", props, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Node (src.snowflake / n1): src.snowflake: privateKeyPem or privateKeyPath required for JWT auth");
}

struct RefusalCase {
  std::string_view name, component, props;
  bool wired;
  std::string_view message;
};

class WarehouseRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(WarehouseRefusals, NameTheSettingAtFault) {
  const auto& c = GetParam();
  auto stage = warehouse_compile(c.component, Json::parse(c.props), c.wired ? kWarehouseWired : NodeInputs{});
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
  EXPECT_EQ(stage.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Components, WarehouseRefusals,
    testing::Values(
        RefusalCase{"sink_unwired", "snk.snowflake", "{}", false, "Node (n1) is missing its 'main' input"},
        RefusalCase{"account_missing", "snk.snowflake", R"({"account":""})", true,
                    "Node (snk.snowflake / n1): snk.snowflake: account required (e.g. 'xy12345.us-east-1')"},
        RefusalCase{"account_not_a_host", "snk.snowflake", R"({"account":"acme.com/x?"})", true,
                    "Node (snk.snowflake / n1): snk.snowflake: account \"acme.com/x?\" may hold only letters, digits, "
                    "'.', '_' and '-'"},
        RefusalCase{"source_account_with_userinfo", "src.snowflake", R"({"account":"me@evil"})", false,
                    "Node (src.snowflake / n1): src.snowflake: account \"me@evil\" may hold only letters, digits, "
                    "'.', '_' and '-'"},
        RefusalCase{"jwt_without_user", "snk.snowflake", R"({"account":"a","authType":"jwt","privateKeyPem":"K"})",
                    true, "Node (snk.snowflake / n1): snk.snowflake: user required for JWT auth"},
        RefusalCase{"jwt_without_key", "snk.snowflake", R"({"account":"a","authType":"jwt","user":"u"})", true,
                    "Node (snk.snowflake / n1): snk.snowflake: privateKeyPem or privateKeyPath required for JWT auth"},
        RefusalCase{"upper_case_jwt_is_a_token", "snk.snowflake",
                    R"({"account":"a","authType":"JWT","user":"u","privateKeyPem":"K"})", true,
                    "Node (snk.snowflake / n1): snk.snowflake: pat (Personal Access Token) required for PAT auth"},
        RefusalCase{"database_missing", "snk.snowflake", R"({"account":"a","pat":"p"})", true,
                    "Node (snk.snowflake / n1): snk.snowflake: database required"},
        RefusalCase{"empty_table_name_wins", "snk.snowflake",
                    R"({"account":"a","pat":"p","database":"D","tableName":"","table":"T"})", true,
                    "Node (snk.snowflake / n1): snk.snowflake: tableName required"},
        RefusalCase{"upsert_without_keys_first", "snk.snowflake",
                    R"({"account":"a","pat":"p","database":"D","tableName":"T","mode":"upsert","writeMode":"overwrite"})",
                    true,
                    "snk.snowflake: mode \"upsert\" needs conflictColumns - the column(s) identifying an existing row, "
                    "e.g. conflictColumns: [\"id\"]. Without them the write would insert every row again on each run."},
        RefusalCase{"overwrite_with_keys", "snk.snowflake",
                    R"({"account":"a","pat":"p","database":"D","tableName":"T","mode":"upsert","conflictColumns":["id"],)"
                    R"("writeMode":"overwrite"})",
                    true,
                    "Node (snk.snowflake / n1): snk.snowflake: writeMode overwrite empties the table, and upsert keys "
                    "merge into what is already there. Choose one."},
        RefusalCase{"unknown_write_mode", "snk.snowflake",
                    R"({"account":"a","pat":"p","database":"D","tableName":"T","writeMode":"Overwrite"})", true,
                    "Node (snk.snowflake / n1): snk.snowflake: unknown writeMode \"Overwrite\" - expected \"append\" "
                    "or \"overwrite\""},
        RefusalCase{"source_without_table_or_query", "src.snowflake", R"({"account":"a","pat":"p","tableName":"T"})",
                    false, "Node (src.snowflake / n1): src.snowflake: query or (database+schema+tableName) required"},
        RefusalCase{"source_without_token", "src.snowflake", R"({"account":"a"})", false,
                    "Node (src.snowflake / n1): src.snowflake: pat required for PAT auth"},
        RefusalCase{"databricks_workspace", "snk.databricks", R"({"pat":"p"})", true,
                    "Node (snk.databricks / n1): snk.databricks: workspace required (e.g. "
                    "dbc-a1b2c3d4-e5f6.cloud.databricks.com)"},
        RefusalCase{"databricks_endpoint_scheme", "snk.databricks",
                    R"({"workspace":"w","pat":"p","warehouseId":"x","tableName":"t","endpoint":"file:///etc/passwd"})",
                    true,
                    "Node (snk.databricks / n1): snk.databricks: endpoint \"file:///etc/passwd\" must begin with "
                    "http:// or https://"},
        RefusalCase{"snowflake_endpoint_scheme", "src.snowflake",
                    R"({"account":"a","pat":"p","query":"SELECT 1","endpoint":"ftp://u:pw@h/x"})", false,
                    "Node (src.snowflake / n1): src.snowflake: endpoint \"ftp://h/x\" must begin with http:// or "
                    "https://"},
        RefusalCase{"databricks_token", "snk.databricks", R"({"workspace":"w"})", true,
                    "Node (snk.databricks / n1): snk.databricks: pat (Personal Access Token) required"},
        RefusalCase{"databricks_warehouse", "src.databricks", R"({"workspace":"w","pat":"p"})", false,
                    "Node (src.databricks / n1): src.databricks: warehouseId required"},
        RefusalCase{"databricks_table", "snk.databricks", R"({"workspace":"w","pat":"p","warehouseId":"x"})", true,
                    "Node (snk.databricks / n1): snk.databricks: tableName required"},
        RefusalCase{"databricks_source_nothing_to_read", "src.databricks",
                    R"({"workspace":"w","pat":"p","warehouseId":"x","catalog":"c"})", false,
                    "Node (src.databricks / n1): src.databricks: query or (catalog+schema+tableName) required"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
