// Reading a pipeline file for `validate` and `sql check`: one reader, so both commands report
// the same file in the same words, and a byte-order mark does not fail either of them.

#include "engine/sqltools/checked_pipeline_file.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/context/context_test_support.h"

namespace sorbel {
namespace {

using testing_support::TempWorkspace;

struct CheckedFileCase {
  std::string_view name;
  std::string text;         // written to the file; "<none>" writes nothing
  std::string_view error;   // empty: the document is read; else the error's beginning
};

class CheckedPipelineFile : public testing::TestWithParam<CheckedFileCase> {};

TEST_P(CheckedPipelineFile, ReadsOrSaysWhichStepFailed) {
  const CheckedFileCase& c = GetParam();
  TempWorkspace ws;
  if (c.text != "<none>") ws.write("p.json", c.text);
  auto doc = read_checked_pipeline_file(ws.path() / "p.json");
  if (c.error.empty()) {
    ASSERT_TRUE(doc.has_value()) << doc.error();
    ASSERT_EQ(doc->nodes.size(), 1u);
    EXPECT_EQ(doc->nodes[0].id, "a");
  } else {
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().starts_with(c.error)) << doc.error();
  }
}

constexpr std::string_view kOneNode =
    R"({"nodes":[{"id":"a","position":{"x":0,"y":0},
                  "data":{"label":"A","componentId":"src.csv","properties":{}}}]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedPipelineFile,
    testing::Values(
        CheckedFileCase{"plain", std::string(kOneNode), ""},
        CheckedFileCase{"byte_order_mark", "\xEF\xBB\xBF" + std::string(kOneNode), ""},
        CheckedFileCase{"missing", "<none>", "read: No such file or directory"},
        // Latin-1 text is refused before the parser could report a position inside it.
        CheckedFileCase{"not_utf8", "{\"nodes\":[],\"x\":\"caf\xE9\"}",
                        "read: stream did not contain valid UTF-8"},
        CheckedFileCase{"not_json", "{\"nodes\":[", "parse: "}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
