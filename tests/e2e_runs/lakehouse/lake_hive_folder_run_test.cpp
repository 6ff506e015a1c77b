// A table of each format written and read by the real runner in a folder whose name looks like a
// Hive partition (`at=1/...`) of one of the table's own columns. DuckDB would take such a name as a
// column of every file below it, in place of the file's own `at`: the format's rows must come from
// its files alone, on the write (statistics read back) and on the read.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel::e2e {
namespace {

struct HiveFolderCase {
  const char* sink;
  const char* source;
  const char* table_props;  // the table's properties; {0} is the table's folder
};

class LakeHiveFolderRun : public testing::TestWithParam<HiveFolderCase> {
 protected:
  ProcResult run(const std::string& source, const std::string& source_props, const std::string& sink,
                 const std::string& sink_props) {
    write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline(source, source_props, sink, sink_props));
    return run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  }
  TempDir dir_;
  const EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt},
                        {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt},
                        {"HOME", dir_.path().string()},
                        {"XDG_CACHE_HOME", runs_cache_home()}};
};

TEST_P(LakeHiveFolderRun, ATableBelowAKeyValueFolderKeepsItsOwnColumn) {
  const HiveFolderCase& c = GetParam();
  fs::create_directories(dir_.path() / "at=1");
  write_text(dir_.path() / "in.csv", "id,at\n1,2026-01-02 03:04:05\n2,2026-02-03 04:05:06\n");
  const std::string table = fmt::format(fmt::runtime(c.table_props), (dir_.path() / "at=1" / "t").string());
  ProcResult w = run("src.csv", R"({"path": "in.csv"})", c.sink, table);
  ASSERT_EQ(w.code, 0) << w.out << w.err;
  ProcResult r = run(c.source, table, "snk.csv", R"({"path": "out.csv"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir_.path() / "out.csv"), "id,at\n1,2026-01-02 03:04:05\n2,2026-02-03 04:05:06\n");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LakeHiveFolderRun,
    testing::Values(HiveFolderCase{"snk.iceberg", "src.iceberg", R"({{"path": "{0}"}})"},
                    HiveFolderCase{"snk.delta", "src.delta", R"({{"path": "{0}"}})"},
                    HiveFolderCase{"snk.ducklake", "src.ducklake",
                                   R"({{"path": "{0}/lake.ducklake", "dataPath": "{0}/data", "tableName": "t"}})"}),
    [](const testing::TestParamInfo<HiveFolderCase>& info) { return std::string(info.param.source + 4); });

}  // namespace
}  // namespace sorbel::e2e
