// A run whose private folder is removed while it runs (someone cleaning the temporary folder)
// fails on the node whose step could not go on, saying that the folder is gone instead of only
// DuckDB's words, whether the run walks its stages or sends them to DuckDB as one script.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

struct PrivateFolderCase {
  const char* name;
  bool walked;            // a wait between source and sink makes the run walk its stages
  const char* failed;     // the node line the failure goes to
  const char* reference;  // how the run's error names that node
};

void PrintTo(const PrivateFolderCase& c, std::ostream* os) { *os << c.name; }

class PrivateFolderGone : public testing::TestWithParam<PrivateFolderCase> {};

TEST_P(PrivateFolderGone, ThePartitionedWriteFailsOnItsNodeSayingTheFolderIsGone) {
  const PrivateFolderCase& c = GetParam();
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(run_program(duckdb_bin(), {":memory:", "-c", "COPY (SELECT range AS id, range % 5 AS p FROM range(100)) TO 'in.parquet'"},
                        dir.path())
                .code,
            0);
  const std::string sink = R"({"path":"outp","partitionBy":["p"]})";
  EnvChanges env{{"SORBEL_WORKSPACE", std::nullopt}, {"HOME", dir.path().string()}, {"TMPDIR", tmp.string()}};
  std::vector<std::string> args{"--pipeline", "p.json"};
  if (c.walked) {
    write_text(dir.path() / "p.json",
               testing_util::source_transform_sink_pipeline({"src.parquet", R"({"path":"in.parquet"})"}, "w", "Wait",
                                                            {"ctl.wait", R"({"duration":1,"unit":"milliseconds"})"},
                                                            {"snk.parquet", sink}));
    env["SORBEL_TEST_REMOVE_AT"] = "stage:3";  // right before the sink's step
  } else {
    write_text(dir.path() / "p.json",
               testing_util::source_to_sink_pipeline("src.parquet", R"({"path":"in.parquet"})", "snk.parquet", sink));
    // DuckDB handed the run's script that writes the partitions finds the folder gone.
    const fs::path program = dir.path() / "cleaning-duckdb";
    write_text(program, "#!/bin/sh\n"
                        "script=\"" + dir.path().string() + "/script.$$\"\n"
                        "cat > \"$script\"\n"
                        "if grep -q PARTITION_BY \"$script\"; then rm -rf '" + tmp.string() + "'/sorbel_run_*; fi\n"
                        "exec '" + duckdb_bin().string() + "' \"$@\" < \"$script\"\n");
    fs::permissions(program, fs::perms::owner_all);
    args.insert(args.end(), {"--duckdb", program.string()});
  }
  ProcResult r = run_runner(args, dir.path(), env);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string said = fmt::format("error    : {}: the run's private folder {}/sorbel_run_", c.reference, tmp.string());
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(" was removed while the run ran, so the step could not go on ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("  {:<20} error\n", c.failed)), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "outp"));
}

INSTANTIATE_TEST_SUITE_P(Runs, PrivateFolderGone,
                         testing::Values(PrivateFolderCase{"walked", true, "out", "Out (out)"},
                                         PrivateFolderCase{"one_script", false, "src", "In (src)"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel::e2e
