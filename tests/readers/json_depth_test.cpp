// The nesting-depth check of the JSON sources: what counts as a level (arrays and objects outside
// strings), where the limit is passed, and which paths are scanned before DuckDB reads them.

#include "engine/readers/json_depth.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/readers/file_readers.h"
#include "tests/readers/duckdb_cli_util.h"

namespace sorbel {
namespace {

using testing_util::TempDir;

struct DepthCase {
  const char* name;
  std::string text;
  std::string refusal;  // empty: within the limit of 3; else the refusal's end, after the path
};

class JsonDepthScan : public testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepthScan, RefusesOnlyWhatNestsPastTheLimit) {
  TempDir dir;
  const std::string path = dir.file("in.json");
  std::ofstream(path, std::ios::binary) << GetParam().text;
  auto refusal = json_file_depth_refusal(path, 3);
  if (GetParam().refusal.empty()) {
    EXPECT_FALSE(refusal.has_value()) << *refusal;
    return;
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "the JSON file " + path + " nests arrays and objects deeper than 3 levels (" +
                          GetParam().refusal + "); a document that deep is refused rather than read, since typing "
                                               "it would hold the run for minutes");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDepthScan,
    testing::Values(DepthCase{"at_the_limit", R"({"a":[{"b":1}]})", ""},
                    DepthCase{"one_past", R"({"a":[{"b":[1]}]})", "passed at byte 11"},
                    DepthCase{"arrays_only", "[[[[]]]]", "passed at byte 3"},
                    DepthCase{"brackets_in_strings_are_text", R"({"a":"[[[[{{{{","b":[1]})", ""},
                    DepthCase{"an_escaped_quote_keeps_the_string_open", R"(["\"[[[[", 1])", ""},
                    DepthCase{"an_escaped_backslash_ends_it", R"(["\\",[[[1]]]])", "passed at byte 8"},
                    DepthCase{"lines_are_documents_of_their_own", "[[[1]]]\n[[[2]]]\n{\"a\":[[3]]}\n", ""},
                    DepthCase{"closing_more_than_was_opened_counts_from_zero", "]]]]\n[[[[1]]]]", "passed at byte 8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDepthScan, FilesTheScanCannotOpenOrReadAsTextAreLeftToDuckDb) {
  TempDir dir;
  EXPECT_FALSE(json_file_depth_refusal(dir.file("missing.json")).has_value());
  EXPECT_FALSE(json_file_depth_refusal(dir.path().string()).has_value());
  // Compressed bytes hold brackets at random; the same bytes after a text start are counted.
  const std::string brackets(10, '[');
  for (const std::string& head : {std::string("\x1f\x8b", 2), std::string("\x28\xb5\x2f\xfd", 4)}) {
    std::ofstream(dir.file("in.json.gz"), std::ios::binary) << head << brackets;
    EXPECT_FALSE(json_file_depth_refusal(dir.file("in.json.gz"), 3).has_value());
    std::ofstream(dir.file("in.json"), std::ios::binary) << " " << head << brackets;
    EXPECT_TRUE(json_file_depth_refusal(dir.file("in.json"), 3).has_value());
  }
}

TEST(JsonSourceSql, ALocalFileIsScannedAndUrlsAndGlobsAreLeftToDuckDb) {
  TempDir dir;
  const std::string deep = std::string(kJsonSourceMaxDepth + 1, '[') + std::string(kJsonSourceMaxDepth + 1, ']');
  std::ofstream(dir.file("deep.json"), std::ios::binary) << deep;
  std::ofstream(dir.file("fine.json"), std::ios::binary) << R"({"a":[1]})";

  auto refused = build_json_source_sql(nlohmann::json{{"path", dir.file("deep.json")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("the JSON file " + dir.file("deep.json") +
                                          " nests arrays and objects deeper than 10000 levels (passed at byte 10000)"))
      << refused.error();

  auto fine = build_json_source_sql(nlohmann::json{{"path", dir.file("fine.json")}});
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_EQ(*fine, build_json_read_sql(nlohmann::json{{"path", dir.file("fine.json")}}));

  // DuckDB expands a pattern and fetches a URL itself; the scan reads only the one local file.
  for (const std::string& path : {dir.path().string() + "/*.json", std::string("https://example.invalid/deep.json")})
    EXPECT_TRUE(build_json_source_sql(nlohmann::json{{"path", path}}).has_value()) << path;
}

}  // namespace
}  // namespace sorbel
