// What a stopped DuckLake write leaves in the table's data folder: its data file's partial copy,
// named with the writer's process id, goes with the next write into that folder; a live writer's
// partial file stays.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "engine/base/files/partial_file.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/gone_process.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

namespace fs = std::filesystem;

using DuckLakeLeftovers = testing_layer::LayerRunTest<testing_layer::LayerPeer::Sqlite>;

// The folder holding the table's data files.
fs::path lake_data_folder(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().extension() == ".parquet") return entry.path().parent_path();
  return {};
}

TEST_F(DuckLakeLeftovers, AStoppedWritersPartialDataFileGoesWithTheNextWrite) {
  write_text(dir_.path() / "rows.csv", "id,name\n1,a\n2,b\n");
  const std::string lake = fmt::format(R"("path": "lake.ducklake", "dataPath": "{}/data/", "tableName": "t")",
                                       dir_.path().string());
  ProcResult first = run("src.csv", R"({"path": "rows.csv"})", "snk.ducklake", "{" + lake + R"(, "mode": "overwrite"})");
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const fs::path folder = lake_data_folder(dir_.path() / "data");
  ASSERT_FALSE(folder.empty());
  const fs::path dead =
      partial_file_path(folder / "ducklake-0000.parquet", fmt::format("{}-DeadDeadDead", testing_support::gone_process_id()));
  const fs::path live =
      partial_file_path(folder / "ducklake-0001.parquet", fmt::format("{}-LiveLiveLive", ::getpid()));
  write_text(dead, "half a data file");
  write_text(live, "being written");

  ProcResult second = run("src.csv", R"({"path": "rows.csv"})", "snk.ducklake", "{" + lake + R"(, "mode": "append"})");
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  ProcResult read = run("src.ducklake", "{" + lake + "}", "snk.csv", R"({"path": "out.csv"})");
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_EQ(read_text(dir_.path() / "out.csv"), "id,name\n1,a\n2,b\n1,a\n2,b\n");
}

}  // namespace
}  // namespace sorbel::e2e
