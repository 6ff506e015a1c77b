// What the node compiler reads, defaults and refuses for the search-engine and vector-store
// components, through the node compiler's own dispatch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/services/service_node_compile.h"

namespace sorbel {
namespace {

struct SearchCompileCase {
  const char* name;
  const char* component;
  const char* props;
  const char* settings;  // null: refused with `error`
  const char* error;
};

using services_testing::compile_service_node;
using services_testing::service_node;
using services_testing::upstream_inputs;

Result<PlanStage> search_compile(const char* component, const Json& props, bool wired) {
  return compile_service_node(service_node(component, props, "Label", "n"), upstream_inputs(wired));
}

class SearchCompile : public testing::TestWithParam<SearchCompileCase> {};

TEST_P(SearchCompile, Settings) {
  const SearchCompileCase& c = GetParam();
  const bool sink = std::string_view(c.component).starts_with("snk.");
  auto r = search_compile(c.component, Json::parse(c.props), true);
  if (!c.settings) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->native);
  EXPECT_EQ(r->native->settings.get(), Json::parse(c.settings));
  EXPECT_EQ(r->sql, "");
  EXPECT_EQ(r->is_sink(), sink);
  EXPECT_EQ(r->input_relation, sink ? std::optional<std::string>("up") : std::nullopt);
}

constexpr const char* kElasticDefaults =
    R"({"node_id":"n","endpoint":"http://es:9200","index":"orders","api_key":null,"query":null,"sort":null,)"
    R"("size":1000,"max_pages":100})";

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchCompile,
    testing::Values(
        SearchCompileCase{"elastic_defaults", "src.elastic", R"({"endpoint":"http://es:9200","index":"orders",
          "apiKey":"","query":"  ","size":0,"maxPages":"5","paginationMode":"from_size","sort":"[1]"})",
                          kElasticDefaults, nullptr},
        SearchCompileCase{"opensearch_alike", "src.opensearch", R"({"endpoint":"http://es:9200","index":"orders"})",
                          kElasticDefaults, nullptr},
        SearchCompileCase{"elastic_search_after_default_sort", "src.elastic",
                          R"({"endpoint":"e","index":"i","paginationMode":"search_after","sort":" ","apiKey":"k",
                              "query":"{\"term\":{\"a\":1}}","size":250,"maxPages":3})",
                          R"({"node_id":"n","endpoint":"e","index":"i","api_key":"k","query":"{\"term\":{\"a\":1}}",
                              "sort":[{"_shard_doc":"asc"}],"size":250,"max_pages":3})",
                          nullptr},
        SearchCompileCase{"elastic_search_after_sort", "src.opensearch",
                          R"({"endpoint":"e","index":"i","paginationMode":"search_after",
                              "sort":"[{\"created_at\":\"asc\"},{\"_id\":\"asc\"}]"})",
                          R"({"node_id":"n","endpoint":"e","index":"i","api_key":null,"query":null,
                              "sort":[{"created_at":"asc"},{"_id":"asc"}],"size":1000,"max_pages":100})",
                          nullptr},
        SearchCompileCase{"elastic_sort_not_array", "src.elastic",
                          R"({"endpoint":"e","index":"i","paginationMode":"search_after","sort":"{\"a\":\"asc\"}"})",
                          nullptr,
                          R"(Label (src.elastic / n): src.elastic: sort: the text is not a JSON array (it holds no array))"},
        SearchCompileCase{"elastic_sort_as_array", "src.elastic",
                          R"({"endpoint":"e","index":"i","paginationMode":"search_after","sort":[{"created_at":"asc"},"_doc"]})",
                          R"({"node_id":"n","endpoint":"e","index":"i","api_key":null,"query":null,
                              "sort":[{"created_at":"asc"},"_doc"],"size":1000,"max_pages":100})",
                          nullptr},
        SearchCompileCase{"elastic_sort_entry_a_number", "src.elastic",
                          R"({"endpoint":"e","index":"i","paginationMode":"search_after","sort":"[{\"a\":\"asc\"}, 1]"})",
                          nullptr,
                          R"(Label (src.elastic / n): src.elastic: sort: entry 2 is neither a field name nor an object )"
                          R"(such as {"created_at":"asc"})"},
        SearchCompileCase{"elastic_query_as_object", "src.elastic",
                          R"({"endpoint":"e","index":"i","query":{"term":{"a":1}}})",
                          R"({"node_id":"n","endpoint":"e","index":"i","api_key":null,"query":"{\"term\":{\"a\":1}}",
                              "sort":null,"size":1000,"max_pages":100})",
                          nullptr},
        SearchCompileCase{"elastic_mode_unknown", "src.elastic",
                          R"({"endpoint":"e","index":"i","paginationMode":"SEARCH_AFTER"})", nullptr,
                          R"(Label (src.elastic / n): src.elastic: paginationMode "SEARCH_AFTER" is not one of: )"
                          R"(from_size, search_after)"},
        SearchCompileCase{"elastic_no_endpoint", "src.elastic", R"({"endpoint":"","index":"i"})", nullptr,
                          "Label (src.elastic / n): src.elastic: endpoint required"},
        SearchCompileCase{"opensearch_no_index", "src.opensearch", R"({"endpoint":"e"})", nullptr,
                          "Label (src.opensearch / n): src.opensearch: index required"},
        SearchCompileCase{"manticore_source", "src.manticore",
                          R"({"endpoint":"http://m:9308","table":"products","limit":0,"maxPages":0,"username":"",
                              "password":"p","query":"{\"match_all\":{}}"})",
                          R"({"node_id":"n","endpoint":"http://m:9308","table":"products",
                              "query":"{\"match_all\":{}}","username":null,"password":"p","limit":1000,
                              "max_pages":100})",
                          nullptr},
        SearchCompileCase{"manticore_source_no_table", "src.manticore", R"({"endpoint":"e","table":""})", nullptr,
                          "Label (src.manticore / n): src.manticore: table required"},
        SearchCompileCase{"manticore_sink", "snk.manticore",
                          R"({"endpoint":"http://m:9308","table":"t","writeMode":"replace","batchSize":250,
                              "username":"u","password":""})",
                          R"({"relation":"up","endpoint":"http://m:9308","table":"t","mode":"replace",
                              "username":"u","password":null,"batch_size":250})",
                          nullptr},
        SearchCompileCase{"manticore_sink_defaults", "snk.manticore",
                          R"({"endpoint":"e","table":"t","batchSize":0})",
                          R"({"relation":"up","endpoint":"e","table":"t","mode":"insert","username":null,
                              "password":null,"batch_size":1000})",
                          nullptr},
        SearchCompileCase{"manticore_sink_mode_unknown", "snk.manticore",
                          R"({"endpoint":"e","table":"t","writeMode":"upsert"})", nullptr,
                          R"(Label (snk.manticore / n): snk.manticore: writeMode "upsert" is not one of: insert, )"
                          R"(replace)"},
        SearchCompileCase{"manticore_sink_no_endpoint", "snk.manticore", R"({"table":"t"})", nullptr,
                          "Label (snk.manticore / n): snk.manticore: endpoint required"},
        SearchCompileCase{"qdrant", "src.qdrant",
                          R"({"clusterUrl":"http://q:6333","collection":"docs","pageSize":250,"maxPages":"3",
                              "withVector":"true"})",
                          R"({"node_id":"n","cluster_url":"http://q:6333","collection":"docs","api_key":"",
                              "page_size":250,"max_pages":100,"with_vector":false})",
                          nullptr},
        SearchCompileCase{"qdrant_no_url", "src.qdrant", R"({"collection":"docs"})", nullptr,
                          "Label (src.qdrant / n): src.qdrant: clusterUrl required (e.g. http://localhost:6333)"},
        SearchCompileCase{"qdrant_no_collection", "src.qdrant", R"({"clusterUrl":"u","collection":""})", nullptr,
                          "Label (src.qdrant / n): src.qdrant: collection required"},
        SearchCompileCase{"weaviate", "src.weaviate",
                          R"({"endpoint":"http://w:8080","class":"Article","apiKey":"k","pageSize":"250",
                              "withVector":true})",
                          R"({"node_id":"n","endpoint":"http://w:8080","class":"Article","api_key":"k",
                              "page_size":100,"max_pages":100,"with_vector":true})",
                          nullptr},
        SearchCompileCase{"weaviate_no_endpoint", "src.weaviate", R"({"class":"Article"})", nullptr,
                          "Label (src.weaviate / n): src.weaviate: endpoint required (e.g. http://localhost:8080)"},
        SearchCompileCase{"weaviate_no_class", "src.weaviate", R"({"endpoint":"e"})", nullptr,
                          "Label (src.weaviate / n): src.weaviate: class required"},
        SearchCompileCase{"milvus", "src.milvus",
                          R"({"endpoint":"http://mv:19530","collection":"docs","outputFields":" id , title,, vec ",
                              "filter":"  ","pageSize":0})",
                          R"({"node_id":"n","endpoint":"http://mv:19530","collection":"docs","api_key":"",
                              "filter":"id > 0","output_fields":["id","title","vec"],"page_size":100,
                              "max_pages":100})",
                          nullptr},
        SearchCompileCase{"milvus_filter_kept", "src.milvus",
                          R"({"endpoint":"e","collection":"c","filter":" age > 3 ","apiKey":"k"})",
                          R"({"node_id":"n","endpoint":"e","collection":"c","api_key":"k","filter":" age > 3 ",
                              "output_fields":[],"page_size":100,"max_pages":100})",
                          nullptr},
        SearchCompileCase{"milvus_no_endpoint", "src.milvus", R"({"collection":"c"})", nullptr,
                          "Label (src.milvus / n): src.milvus: endpoint required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SearchCompileStages, KindsAndTheSinksMissingInput) {
  const std::pair<const char*, const char*> kinds[] = {
      {"src.elastic", "run_elastic_source"},   {"src.opensearch", "run_elastic_source"},
      {"src.manticore", "run_manticore_source"}, {"snk.manticore", "run_manticore_sink"},
      {"src.qdrant", "run_qdrant_source"},     {"src.weaviate", "run_weaviate_source"},
      {"src.milvus", "run_milvus_source"}};
  const Json props = Json::parse(R"({"endpoint":"e","clusterUrl":"e","index":"i","table":"t","collection":"c",
                                     "class":"C"})");
  for (const auto& [component, kind] : kinds) {
    auto r = search_compile(component, props, true);
    ASSERT_TRUE(r) << component << ": " << r.error().display();
    ASSERT_TRUE(r->native) << component;
    EXPECT_EQ(r->native->kind, kind);
  }
  auto unwired = search_compile("snk.manticore", props, false);
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().message(), "Label (n) is missing its 'main' input");
}

}  // namespace
}  // namespace sorbel
