// snk.huggingface, src.sharepoint and snk.sharepoint nodes through the node compiler: the whole
// settings record each stage reads (normalised repository and path, defaults, the secret kept as
// written), the stage's shape, and the refusals in the order they are checked.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/services/service_node_compile.h"

namespace sorbel {
namespace {

const NodeInputs kHubSpWired{{"main", {"up"}}};

using services_testing::compile_service_node;
using services_testing::service_node;

Result<PlanStage> hub_sp_compile(std::string_view component, std::string_view props, const NodeInputs& inputs) {
  return compile_service_node(service_node(component, Json::parse(props), "Node"), inputs);
}

struct HubSpRecordCase {
  std::string_view name, component, props, kind, settings;
};

class HubSpRecords : public testing::TestWithParam<HubSpRecordCase> {};

TEST_P(HubSpRecords, FillTheWholeRecord) {
  const auto& c = GetParam();
  const bool source = c.component.starts_with("src.");
  auto stage = hub_sp_compile(c.component, c.props, source ? NodeInputs{} : kHubSpWired);
  ASSERT_TRUE(stage) << stage.error().display();
  ASSERT_TRUE(stage->native);
  EXPECT_EQ(stage->native->kind, c.kind);
  EXPECT_EQ(stage->native->settings->dump(), c.settings);
  EXPECT_TRUE(stage->sql.empty());
  if (source) {
    EXPECT_EQ(stage->input_relation, std::nullopt);
    EXPECT_FALSE(stage->is_sink());
  } else {
    EXPECT_EQ(stage->input_relation, "up");
    EXPECT_EQ(stage->main_input, "up");
    EXPECT_TRUE(stage->is_sink());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Components, HubSpRecords,
    testing::Values(
        HubSpRecordCase{"hub_defaults", "snk.huggingface", R"({"repo":" hf://datasets/acme/orders/ ","token":" t "})",
                        "run_huggingface_sink",
                        R"({"relation":"up","repo":"acme/orders","path":"data/train.parquet","revision":"main",)"
                        R"("token":" t ","commit_message":"Add data/train.parquet","private":false})"},
        HubSpRecordCase{"hub_all_set", "snk.huggingface",
                        R"({"repo":"datasets/acme/orders","token":"t","path":" /exports/out.parquet","revision":"dev",)"
                        R"("commitMessage":" nightly ","private":true})",
                        "run_huggingface_sink",
                        R"({"relation":"up","repo":"acme/orders","path":"exports/out.parquet","revision":"dev",)"
                        R"("token":"t","commit_message":" nightly ","private":true})"},
        HubSpRecordCase{"hub_path_of_slashes", "snk.huggingface",
                        R"({"repo":"a/b","token":"t","path":"///","revision":"  ","commitMessage":"  "})",
                        "run_huggingface_sink",
                        R"({"relation":"up","repo":"a/b","path":"data/train.parquet","revision":"main",)"
                        R"("token":"t","commit_message":"Add data/train.parquet","private":false})"},
        HubSpRecordCase{"sp_list_source", "src.sharepoint",
                        R"({"siteUrl":"https://sp/sites/a","username":"CORP\\jane","listName":"Orders",)"
                        R"("select":"  ","filter":"Status eq 'Open'","pageSize":20000})",
                        "run_sharepoint_source",
                        R"({"node_id":"n1","mode":"list","list_name":"Orders","select":null,)"
                        R"("filter":"Status eq 'Open'","site_url":"https://sp/sites/a","username":"CORP\\jane",)"
                        R"("password":"","page_size":5000})"},
        HubSpRecordCase{"sp_list_source_page_zero", "src.sharepoint",
                        R"({"siteUrl":"s","username":"u","password":"p","listName":"L","pageSize":0,"mode":""})",
                        "run_sharepoint_source",
                        R"({"node_id":"n1","mode":"list","list_name":"L","select":null,"filter":null,)"
                        R"("site_url":"s","username":"u","password":"p","page_size":1000})"},
        HubSpRecordCase{"sp_file_source", "src.sharepoint",
                        R"({"mode":"file","siteUrl":"s","username":"u","fileUrl":"/a/b.xlsx","format":""})",
                        "run_sharepoint_source",
                        R"({"node_id":"n1","mode":"file","file_url":"/a/b.xlsx","format":null,"site_url":"s",)"
                        R"("username":"u","password":"","page_size":1000})"},
        HubSpRecordCase{"sp_list_sink", "snk.sharepoint", R"({"siteUrl":"s","username":"u","listName":"L"})",
                        "run_sharepoint_sink",
                        R"({"relation":"up","mode":"list","list_name":"L","site_url":"s","username":"u","password":""})"},
        HubSpRecordCase{"sp_file_sink", "snk.sharepoint",
                        R"({"mode":"file","siteUrl":"s","username":"u","password":"p","folderUrl":"/d",)"
                        R"("fileName":"x.csv","overwrite":false})",
                        "run_sharepoint_sink",
                        R"({"relation":"up","mode":"file","folder_url":"/d","file_name":"x.csv","format":null,)"
                        R"("overwrite":false,"site_url":"s","username":"u","password":"p"})"},
        HubSpRecordCase{"sp_file_sink_overwrites", "snk.sharepoint",
                        R"({"mode":"file","siteUrl":"s","username":"u","folderUrl":"/d","fileName":"x",)"
                        R"("format":"tsv","overwrite":"false"})",
                        "run_sharepoint_sink",
                        R"({"relation":"up","mode":"file","folder_url":"/d","file_name":"x","format":"tsv",)"
                        R"("overwrite":true,"site_url":"s","username":"u","password":""})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HubSpRefusalCase {
  std::string_view name, component, props, message;
};

class HubSpRefusals : public testing::TestWithParam<HubSpRefusalCase> {};

TEST_P(HubSpRefusals, NameTheNodeAndWhatIsMissing) {
  const auto& c = GetParam();
  auto stage = hub_sp_compile(c.component, c.props, c.component.starts_with("src.") ? NodeInputs{} : kHubSpWired);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
  EXPECT_EQ(stage.error().message(), "Node (" + std::string(c.component) + " / n1): " + std::string(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubSpRefusals,
    testing::Values(
        HubSpRefusalCase{"hub_bare_name", "snk.huggingface", R"({"repo":"hf://datasets/orders/","token":"t"})",
                         "snk.huggingface: repo required as user/dataset"},
        HubSpRefusalCase{"hub_no_repo", "snk.huggingface", R"({"token":"t"})",
                         "snk.huggingface: repo required as user/dataset"},
        HubSpRefusalCase{"hub_blank_token", "snk.huggingface", R"({"repo":"a/b","token":"   "})",
                         "snk.huggingface: a write-scoped token is required to push to the Hub"},
        HubSpRefusalCase{"sp_list_name_first", "src.sharepoint", R"({})", "src.sharepoint: listName required"},
        HubSpRefusalCase{"sp_file_url", "src.sharepoint", R"({"mode":"file","listName":"L"})",
                         "src.sharepoint: fileUrl required"},
        HubSpRefusalCase{"sp_site_then_user", "src.sharepoint", R"({"listName":"L","siteUrl":"s"})",
                         "src.sharepoint: username required"},
        HubSpRefusalCase{"sp_mode_mistyped", "snk.sharepoint", R"({"mode":"File","fileName":"x","folderUrl":"/d"})",
                         "snk.sharepoint: mode must be list or file, not \"File\""},
        HubSpRefusalCase{"sp_sink_folder_before_file", "snk.sharepoint", R"({"mode":"file","fileName":"x"})",
                         "snk.sharepoint: folderUrl required"},
        HubSpRefusalCase{"sp_sink_blank_site", "snk.sharepoint", R"({"listName":"L","siteUrl":"  "})",
                         "snk.sharepoint: siteUrl required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubSpCompile, SinksNeedTheirMainInput) {
  for (std::string_view component : {"snk.huggingface", "snk.sharepoint"}) {
    auto stage = hub_sp_compile(component, R"({"repo":"a/b","token":"t","listName":"L","siteUrl":"s","username":"u"})",
                                NodeInputs{});
    ASSERT_FALSE(stage) << component;
    EXPECT_EQ(stage.error().message(), "Node (n1) is missing its 'main' input");
  }
}

}  // namespace
}  // namespace sorbel
