// List properties through real runs of sorbel-runner: a list given as the text a form's text
// area stores does what the list itself does, and an entry the node cannot read fails the run
// and `validate` alike, naming the node, the property and the entry, with nothing written.
// Each list here was once passed over without a word (the text form, or the one entry), so the
// column reached the sink unconverted, under its old name, or not at all.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

struct ListRunCase {
  std::string_view name;
  std::string_view component;
  std::string_view props;
  std::string_view written;  // out.csv, when the run succeeds
  std::string_view refusal;  // the error both the run and validate print, when it fails
};

class ListPropertyRun : public testing::TestWithParam<ListRunCase> {
 protected:
  void SetUp() override {
    if (!fs::exists(runner_bin())) GTEST_SKIP() << "sorbel-runner is not built";
  }
  TempDir dir;
};

TEST_P(ListPropertyRun, ReadsEveryFormAndRefusesAnUnreadableEntry) {
  const ListRunCase& c = GetParam();
  write_text(dir.path() / "in.csv", "id,amount\n1,1.5\n2,7.25\n");
  write_text(dir.path() / "p.json",
             testing_util::source_transform_sink_pipeline({"src.csv", R"({"path": "in.csv"})"}, "step", "Step",
                                                          {std::string(c.component), std::string(c.props)},
                                                          {"snk.csv", R"({"path": "out.csv"})"}));
  auto run = run_runner({"--pipeline", "p.json", "--workspace", "."}, dir.path());
  auto checked = run_runner({"validate", "p.json", "--workspace", "."}, dir.path());
  if (c.refusal.empty()) {
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(read_text(dir.path() / "out.csv"), c.written);
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    return;
  }
  EXPECT_NE(run.code, 0) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(c.refusal), std::string::npos) << run.out << run.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  EXPECT_NE(checked.code, 0) << checked.out << checked.err;
  EXPECT_NE((checked.out + checked.err).find(c.refusal), std::string::npos) << checked.out << checked.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListPropertyRun,
    testing::Values(
        ListRunCase{"cast_list_as_text", "xf.cast", R"({"casts": "[{\"column\": \"amount\", \"type\": \"int64\"}]"})",
                    "id,amount\n1,2\n2,7\n", ""},
        ListRunCase{"cast_columns_as_text", "xf.cast",
                    R"({"columns": "[{\"column\": \"amount\", \"type\": \"varchar\"}, {\"column\": \"id\", \"type\": \"double\"}]"})",
                    "id,amount\n1.0,1.5\n2.0,7.25\n", ""},
        ListRunCase{"cast_entry_without_column", "xf.cast",
                    R"({"casts": [{"column": "amount", "type": "int64"}, {"type": "int64"}]})", "",
                    "Step (xf.cast / step): Cast: casts: entry 2 names no column"},
        ListRunCase{"rename_columns_as_text", "xf.rename",
                    R"({"columns": "[{\"from\": \"amount\", \"to\": \"total\"}]"})", "id,total\n1,1.5\n2,7.25\n", ""},
        ListRunCase{"rename_entry_without_new_name", "xf.rename",
                    R"({"renames": [{"from": "id", "to": "key"}, {"from": "amount"}]})", "",
                    "Step (xf.rename / step): Rename: renames: entry 2 does not name the column and its new name"},
        ListRunCase{"addcol_entry_not_a_record", "xf.addcol",
                    R"({"columns": [{"name": "double", "expression": "amount * 2"}, "amount * 3"]})", "",
                    "Step (xf.addcol / step): Add Column: columns: entry 2 is not an object"},
        ListRunCase{"aggregations_as_text", "xf.groupby",
                    R"({"aggregations": "[{\"column\": \"amount\", \"function\": \"sum\", \"alias\": \"total\"}]"})",
                    "total\n8.75\n", ""},
        ListRunCase{"sort_entry_not_a_key", "xf.sort", R"({"orderBy": ["amount desc", {"column": 3}]})", "",
                    "Step (xf.sort / step): Sort: orderBy: entry 2 names no column"},
        ListRunCase{"map_outputs_as_text", "xf.map",
                    R"({"mapper": "{\"outputs\": [{\"name\": \"total\", \"expression\": \"amount * 2\"}]}"})",
                    "total\n3.0\n14.5\n", ""},
        ListRunCase{"map_output_without_expression", "xf.map",
                    R"({"mapper": {"outputs": [{"name": "total", "expression": "amount * 2"}, {"name": "id"}]}})", "",
                    "Step (xf.map / step): Map: mapper: outputs: entry 2 does not give a \"name\" and an \"expression\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel::e2e
