// Salesforce nodes (snk.salesforce, snk.salesforce.bulk, src.salesforce.bulk): the settings
// records their stages read, every default and fallback, and the refusals in the order they
// are checked. Nothing connects while a plan is built.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/services/service_node_compile.h"

namespace sorbel {
namespace sf_compile {

Result<PlanStage> sf_compile(std::string_view component, std::string_view props, bool wired = true,
                             std::optional<std::vector<Column>> schema = std::nullopt) {
  PipelineNode n = services_testing::service_node(component, Json::parse(props), "Org");
  n.data.schema = std::move(schema);
  return services_testing::compile_service_node(n, services_testing::upstream_inputs(wired));
}

constexpr std::string_view kSfTokenAuth = R"("instanceUrl":"https://acme.my.salesforce.com//","accessToken":"tok")";

struct SfRecordCase {
  std::string_view name;
  std::string_view component;
  std::string props;
  std::string_view kind;
  std::string_view settings;
};

class SalesforceCompileRecords : public testing::TestWithParam<SfRecordCase> {};

TEST_P(SalesforceCompileRecords, FillTheWholeRecord) {
  const auto& c = GetParam();
  const bool source = c.component.starts_with("src.");
  auto stage = sf_compile(c.component, c.props, !source);
  ASSERT_TRUE(stage) << stage.error().display();
  ASSERT_TRUE(stage->native);
  EXPECT_EQ(stage->native->kind, c.kind);
  EXPECT_EQ(stage->native->settings->dump(), c.settings);
  EXPECT_TRUE(stage->sql.empty());
  EXPECT_EQ(stage->is_sink(), !source);
  EXPECT_EQ(stage->input_relation, source ? std::nullopt : std::optional<std::string>("up"));
}

INSTANTIATE_TEST_SUITE_P(
    Components, SalesforceCompileRecords,
    testing::Values(
        SfRecordCase{"composite_defaults", "snk.salesforce", fmt::format(R"({{{},"object":"Account"}})", kSfTokenAuth),
                     "run_salesforce_sink",
                     R"({"relation":"up","instance_url":"https://acme.my.salesforce.com","api_version":"v60.0",)"
                     R"("access_token":"tok","object":"Account","operation":"insert","id_field":"Id",)"
                     R"("external_id_field":null,"oauth":null,"results_path":null,"batch_size":200,)"
                     R"("all_or_none":false,"fail_on_error":true})"},
        SfRecordCase{"composite_upsert_capitals_and_caps", "snk.salesforce",
                     fmt::format(R"({{{},"sobject":"Contact","operation":"UPSERT","externalIdField":"Ext__c",)"
                                 R"("batchSize":500,"apiVersion":"","idField":"","api":"Bulk","allOrNone":true,)"
                                 R"("failOnError":"false","resultsPath":"out"}})",
                                 kSfTokenAuth),
                     "run_salesforce_sink",
                     R"({"relation":"up","instance_url":"https://acme.my.salesforce.com","api_version":"v60.0",)"
                     R"("access_token":"tok","object":"Contact","operation":"upsert","id_field":"Id",)"
                     R"("external_id_field":"Ext__c","oauth":null,"results_path":"out","batch_size":200,)"
                     R"("all_or_none":true,"fail_on_error":true})"},
        SfRecordCase{"composite_client_credentials_need_neither", "snk.salesforce",
                     R"({"authMode":"clientCredentials","clientId":"cid","clientSecret":"cs","loginUrl":"https://login.example.com/",)"
                     R"("object":"Account","batchSize":50,"operation":"delete"})",
                     "run_salesforce_sink",
                     R"({"relation":"up","instance_url":"","api_version":"v60.0","access_token":"","object":"Account",)"
                     R"("operation":"delete","id_field":"Id","external_id_field":null,)"
                     R"("oauth":{"token_url":"https://login.example.com/services/oauth2/token","client_id":"cid",)"
                     R"("client_secret":"cs","scope":null},"results_path":null,"batch_size":50,"all_or_none":false,)"
                     R"("fail_on_error":true})"},
        SfRecordCase{"bulk_defaults_and_hard_delete", "snk.salesforce.bulk",
                     fmt::format(R"({{{},"object":"Lead","operation":"HardDelete","idField":"lead_id",)"
                                 R"("externalIdField":"","assignmentRuleId":"01Q","pollIntervalSecs":0,"timeoutSecs":90}})",
                                 kSfTokenAuth),
                     "run_salesforce_bulk_sink",
                     R"({"relation":"up","instance_url":"https://acme.my.salesforce.com","api_version":"v60.0",)"
                     R"("access_token":"tok","object":"Lead","operation":"hardDelete","id_field":"lead_id",)"
                     R"("external_id_field":null,"assignment_rule_id":"01Q","oauth":null,"results_path":null,)"
                     R"("poll_interval_ms":5000,"timeout_ms":90000,"fail_on_error":true})"},
        SfRecordCase{"query_takes_soql_when_query_is_absent", "src.salesforce.bulk",
                     fmt::format(R"({{{},"soql":" SELECT Id FROM Account ","operation":"QueryAll","maxRecords":0,)"
                                 R"("pollIntervalSecs":2}})",
                                 kSfTokenAuth),
                     "run_salesforce_bulk_query",
                     R"({"max_records":null,"node_id":"n1","instance_url":"https://acme.my.salesforce.com",)"
                     R"("api_version":"v60.0","access_token":"tok","query":" SELECT Id FROM Account ",)"
                     R"("operation":"queryAll","oauth":null,"columns":null,"poll_interval_ms":2000,)"
                     R"("timeout_ms":3600000})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SalesforceCompile, TheQuerySourceCopiesTheDeclaredSchemaAndCompilesUnwired) {
  std::vector<Column> schema{{.name = "Id"}, {.name = "Amount", .type = ColumnType::Decimal}};
  auto stage = sf_compile("src.salesforce.bulk", fmt::format(R"({{{},"query":"SELECT Id FROM X","maxRecords":500}})", kSfTokenAuth),
                          false, schema);
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ((*stage->native->settings)["columns"].dump(),
            R"([{"name":"Id","type":"string"},{"name":"Amount","type":"decimal"}])");
  EXPECT_EQ((*stage->native->settings)["max_records"], 500);
}

struct SfRefusalCase {
  std::string_view name;
  std::string_view component;
  std::string props;
  bool wired;
  std::string message;
};

class SalesforceCompileRefusals : public testing::TestWithParam<SfRefusalCase> {};

TEST_P(SalesforceCompileRefusals, ComeInTheOrderOfTheChecks) {
  const auto& c = GetParam();
  auto stage = sf_compile(c.component, c.props, c.wired);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
  EXPECT_EQ(stage.error().message(), c.message);
}

std::string sf_refused(std::string_view component, std::string_view text) {
  return fmt::format("Org ({} / n1): {}", component, text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SalesforceCompileRefusals,
    testing::Values(
        SfRefusalCase{"sink_unwired", "snk.salesforce", R"({})", false, "Org (n1) is missing its 'main' input"},
        SfRefusalCase{"instance_before_token", "snk.salesforce", R"({"object":"A"})", true,
                      sf_refused("snk.salesforce", "snk.salesforce: instanceUrl required (e.g. "
                                                   "https://yourorg.my.salesforce.com)")},
        SfRefusalCase{"slashes_only_instance", "snk.salesforce.bulk", R"({"instanceUrl":"///","accessToken":"t"})", true,
                      sf_refused("snk.salesforce.bulk", "snk.salesforce.bulk: instanceUrl required (e.g. "
                                                        "https://yourorg.my.salesforce.com)")},
        SfRefusalCase{"no_token", "src.salesforce.bulk", R"({"instanceUrl":"https://x","accessToken":""})", false,
                      sf_refused("src.salesforce.bulk",
                                 "src.salesforce.bulk: accessToken required (Bearer OAuth token; use ${ENV:SF_TOKEN}), "
                                 "or set Auth mode to OAuth Client Credentials")},
        SfRefusalCase{"client_id_missing", "snk.salesforce", R"({"authMode":"oauth","clientSecret":"s"})", true,
                      sf_refused("snk.salesforce", "salesforce: clientId required for OAuth client-credentials auth")},
        SfRefusalCase{"empty_object_is_not_replaced", "snk.salesforce",
                      fmt::format(R"({{{},"object":"","sobject":"Account"}})", kSfTokenAuth), true,
                      sf_refused("snk.salesforce", "snk.salesforce: object required (e.g. Account)")},
        SfRefusalCase{"composite_merge", "snk.salesforce",
                      fmt::format(R"({{{},"object":"A","operation":"Merge"}})", kSfTokenAuth), true,
                      sf_refused("snk.salesforce", "snk.salesforce: operation must be insert|update|upsert|delete "
                                                   "(got 'merge')")},
        SfRefusalCase{"composite_hard_delete", "snk.salesforce",
                      fmt::format(R"({{{},"object":"A","operation":"hardDelete"}})", kSfTokenAuth), true,
                      sf_refused("snk.salesforce", "snk.salesforce: operation must be insert|update|upsert|delete "
                                                   "(got 'harddelete')")},
        SfRefusalCase{"upsert_needs_external_id", "snk.salesforce.bulk",
                      fmt::format(R"({{{},"object":"A","operation":"upsert","externalIdField":""}})", kSfTokenAuth), true,
                      sf_refused("snk.salesforce.bulk",
                                 "snk.salesforce.bulk: externalIdField required when operation = upsert")},
        SfRefusalCase{"bulk_merge", "snk.salesforce.bulk",
                      fmt::format(R"({{{},"object":"A","operation":"merge"}})", kSfTokenAuth), true,
                      sf_refused("snk.salesforce.bulk", "snk.salesforce.bulk: operation must be "
                                                        "insert|update|upsert|delete|hardDelete (got 'merge')")},
        SfRefusalCase{"api_bulk", "snk.salesforce", fmt::format(R"({{{},"object":"A","api":"bulk"}})", kSfTokenAuth),
                      true,
                      sf_refused("snk.salesforce",
                                 "snk.salesforce: api='bulk' is no longer a mode of this node - use the Salesforce Bulk "
                                 "sink (snk.salesforce.bulk) for Bulk API 2.0, or 'collections' (<=200 records/request) "
                                 "here. See docs/salesforce-sink/IMPLEMENTATION.md.")},
        SfRefusalCase{"blank_query_is_not_replaced", "src.salesforce.bulk",
                      fmt::format(R"({{{},"query":"  ","soql":"SELECT Id FROM A"}})", kSfTokenAuth), false,
                      sf_refused("src.salesforce.bulk", "src.salesforce.bulk: query required (a SOQL SELECT, e.g. "
                                                        "SELECT Id, Name FROM Account)")},
        SfRefusalCase{"query_operation", "src.salesforce.bulk",
                      fmt::format(R"({{{},"query":"SELECT Id FROM A","operation":"Search"}})", kSfTokenAuth), false,
                      sf_refused("src.salesforce.bulk", "src.salesforce.bulk: operation must be query|queryAll "
                                                        "(got 'search')")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace sf_compile
}  // namespace sorbel
