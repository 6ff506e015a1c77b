// The DuckDB extensions a build carries for a pipeline.

#include "engine/packaging/pipeline_extensions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/doc/doc_reader.h"

namespace sorbel {
namespace {

struct ExtensionCase {
  std::string_view name;
  std::string_view nodes;  // the "nodes" array
  std::set<std::string> expected;
};

class PipelineExtensions : public testing::TestWithParam<ExtensionCase> {};

TEST_P(PipelineExtensions, Collects) {
  auto doc = parse_pipeline_doc(fmt::format(R"({{"nodes": {}, "edges": []}})", GetParam().nodes));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(pipeline_extensions(*doc), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, PipelineExtensions,
    testing::Values(
        ExtensionCase{"no_nodes", "[]", {}},
        ExtensionCase{"postgres_and_s3_in_order",
                      R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "src.postgres"}},
                          {"id": "b", "position": {"x": 0, "y": 0}, "data": {"label": "b", "componentId": "snk.s3"}}])",
                      {"httpfs", "postgres_scanner"}},
        ExtensionCase{"setup_sql_aliases_become_file_names",
                      R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "src.postgres",
                                               "properties": {"host": "h", "database": "d"}}}])",
                      {"postgres_scanner"}},
        ExtensionCase{"bare_connector_words",
                      R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "postgres"}},
                          {"id": "b", "position": {"x": 0, "y": 0}, "data": {"label": "b", "componentId": "s3"}}])",
                      {"httpfs", "postgres_scanner"}},
        ExtensionCase{"only_kind_prefixes_are_removed",
                      R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "xf.postgres"}}])", {}},
        ExtensionCase{"delta_sink_is_not_in_the_table",
                      R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "snk.delta"}}])", {}},
        ExtensionCase{"a_name_once",
                      R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "src.spatial"}},
                          {"id": "b", "position": {"x": 0, "y": 0}, "data": {"label": "b", "componentId": "xf.geo.area"}}])",
                      {"spatial"}},
        ExtensionCase{"disabled_nodes_count",
                      R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "xf.ai.text_search", "disabled": true}}])",
                      {"fts"}},
        ExtensionCase{"ids_compare_exactly",
                      R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a", "componentId": "SRC.EXCEL"}}])", {}},
        ExtensionCase{"no_component_id", R"([{"id": "a", "position": {"x": 0, "y": 0}, "data": {"label": "a"}}])", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipelineExtensions, SetupSqlAddsWhatItLoadsForTheNodesSettings) {
  // An Iceberg source names "iceberg" in the table; only its REST-catalog setup also loads httpfs.
  auto doc = parse_pipeline_doc(R"({"nodes": [
      {"id": "local", "position": {"x": 0, "y": 0}, "data": {"label": "l", "componentId": "src.iceberg", "properties": {"path": "/t"}}},
      {"id": "rest", "position": {"x": 0, "y": 0}, "data": {"label": "r", "componentId": "src.iceberg",
                              "properties": {"catalog": "rest", "catalogUri": "http://c", "warehouse": "w"}}}],
    "edges": []})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(pipeline_extensions(*doc), (std::set<std::string>{"httpfs", "iceberg"}));
  doc->nodes.pop_back();
  EXPECT_EQ(pipeline_extensions(*doc), (std::set<std::string>{"iceberg"}));
}

}  // namespace
}  // namespace sorbel
