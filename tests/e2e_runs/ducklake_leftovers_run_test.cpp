// What a stopped DuckLake write leaves in the table's data folder: its data file's partial copy,
// named with the writer's process id, goes with the next write into that folder; so does a data
// file a run killed before its commit placed under its own name, which no catalog row names. A
// live writer's file, one of another machine and one without a writer in its name stay.
// `retention prune` removes such data files of tables no run writes again.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/owned_file_name.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/process/writer_tag.h"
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

// The lines of `text`, without their ends.
std::vector<std::string> lake_leftover_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The names of the Parquet files directly in `folder`.
std::set<std::string> lake_parquet_names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".parquet") out.insert(entry.path().filename().string());
  return out;
}

TEST_F(DuckLakeLeftovers, ADataFileARunKilledBeforeItsCommitLeftGoesWithTheNextAppend) {
  write_text(dir_.path() / "rows.csv", "id,name\n1,a\n2,b\n");
  const std::string lake = fmt::format(R"("path": "lake.ducklake", "dataPath": "{}/data/", "tableName": "t")",
                                       dir_.path().string());
  ProcResult first = run("src.csv", R"({"path": "rows.csv"})", "snk.ducklake", "{" + lake + R"(, "mode": "overwrite"})");
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  // An upsert gives the table a delete file: the catalog names it, and its writer is gone too.
  write_text(dir_.path() / "change.csv", "id,name\n2,B\n");
  ProcResult upsert = run("src.csv", R"({"path": "change.csv"})", "snk.ducklake",
                          "{" + lake + R"(, "mode": "upsert", "conflictColumns": ["id"]})");
  ASSERT_EQ(upsert.code, 0) << upsert.out << upsert.err;
  const fs::path folder = lake_data_folder(dir_.path() / "data");
  ASSERT_FALSE(folder.empty());
  const std::set<std::string> before = lake_parquet_names(folder);

  write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline("src.csv", R"({"path": "rows.csv"})", "snk.ducklake",
                                                                           "{" + lake + R"(, "mode": "append"})"));
  e2e::EnvChanges kill = env_;
  kill["SORBEL_TEST_KILL_AT"] = "lake-commit:1";
  EXPECT_NE(run_runner({"--pipeline", "p.json"}, dir_.path(), kill).code, 0);
  std::vector<std::string> added;
  for (const std::string& name : lake_parquet_names(folder))
    if (!before.contains(name)) added.push_back(name);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].starts_with("ducklake-") && owned_file_writer(added[0])) << added[0];
  ASSERT_EQ(before.size(), 3u);  // the two data files and the delete file
  for (const std::string& name : before) EXPECT_TRUE(owned_file_writer(name)) << name;

  // Another writer's file (no writer in its name), a live writer's and one of another machine.
  const fs::path foreign = folder / "ducklake-another-writer.parquet";
  const fs::path live = folder / owned_file_name("ducklake-still-writing", ".parquet");
  const std::string other_host = this_host_tag() == "0badcafe" ? "0badcaff" : "0badcafe";
  const fs::path elsewhere =
      folder / fmt::format("ducklake-elsewhere-sorbel-{}-{}.parquet", other_host, testing_support::gone_process_id());
  fs::copy_file(folder / added[0], foreign);
  write_text(live, "being written");
  write_text(elsewhere, "another machine's");

  ProcResult second = run("src.csv", R"({"path": "rows.csv"})", "snk.ducklake", "{" + lake + R"(, "mode": "append"})");
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_FALSE(fs::exists(folder / added[0]));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(lake_parquet_names(folder).size(), before.size() + 4);  // the append's data file, the three kept
  ProcResult read = run("src.ducklake", "{" + lake + "}", "snk.csv", R"({"path": "out.csv"})");
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  // The table's files are read in no set order: the rows, sorted.
  std::vector<std::string> rows = lake_leftover_lines(read_text(dir_.path() / "out.csv"));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"1,a", "1,a", "2,B", "2,b", "id,name"}));
}

// Killed appends into a catalog in a DuckDB file and one in a SQLite file, whose tables are never
// written again: `retention prune` reports each data file no catalog row names (and removes
// nothing with --dry-run), then removes them, and only them: another writer's file, a live
// writer's and every file the catalogs name stay, and the tables read as before.
TEST_F(DuckLakeLeftovers, RetentionReportsAndRemovesTheDataFilesKilledWritesLeft) {
  write_text(dir_.path() / "rows.csv", "id,name\n1,a\n2,b\n");
  struct Lake {
    std::string catalog, data;
    fs::path folder;
    std::set<std::string> before;
    std::string dead;
  };
  std::vector<Lake> lakes{{"lake.ducklake", "data", {}, {}, {}}, {"sqlite:lake.sqlite", "data_sqlite", {}, {}, {}}};
  auto props = [&](const Lake& lake, const char* mode) {
    return fmt::format(R"({{"path": "{}", "dataPath": "{}/{}/", "tableName": "t", "mode": "{}"}})", lake.catalog,
                       dir_.path().string(), lake.data, mode);
  };
  for (Lake& lake : lakes) {
    SCOPED_TRACE(lake.catalog);
    ProcResult first = run("src.csv", R"({"path": "rows.csv"})", "snk.ducklake", props(lake, "overwrite"));
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    lake.folder = lake_data_folder(dir_.path() / lake.data);
    ASSERT_FALSE(lake.folder.empty());
    lake.before = lake_parquet_names(lake.folder);
    write_text(dir_.path() / "p.json", testing_util::source_to_sink_pipeline("src.csv", R"({"path": "rows.csv"})",
                                                                             "snk.ducklake", props(lake, "append")));
    e2e::EnvChanges kill = env_;
    kill["SORBEL_TEST_KILL_AT"] = "lake-commit:1";
    EXPECT_NE(run_runner({"--pipeline", "p.json"}, dir_.path(), kill).code, 0);
    for (const std::string& name : lake_parquet_names(lake.folder))
      if (!lake.before.contains(name)) lake.dead = name;
    ASSERT_FALSE(lake.dead.empty());
  }
  const fs::path foreign = lakes[0].folder / "ducklake-another-writer.parquet";
  const fs::path live = lakes[1].folder / owned_file_name("ducklake-still-writing", ".parquet");
  fs::copy_file(lakes[0].folder / lakes[0].dead, foreign);
  write_text(live, "being written");

  ProcResult dry = run_runner({"retention", "prune", "--dry-run"}, dir_.path(), env_);
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("lake files"), std::string::npos) << dry.out;
  for (const Lake& lake : lakes) {
    const std::string line =
        fmt::format("  ./{}/{}  (left by process ", fs::relative(lake.folder, dir_.path()).string(), lake.dead);
    EXPECT_NE(dry.out.find(line), std::string::npos) << line << "\n" << dry.out;
    EXPECT_TRUE(fs::exists(lake.folder / lake.dead));
  }
  EXPECT_EQ(dry.out.find("still-writing"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("another-writer"), std::string::npos) << dry.out;

  ProcResult prune = run_runner({"retention", "prune"}, dir_.path(), env_);
  ASSERT_EQ(prune.code, 0) << prune.out << prune.err;
  for (const Lake& lake : lakes) {
    SCOPED_TRACE(lake.catalog);
    EXPECT_FALSE(fs::exists(lake.folder / lake.dead));
    std::set<std::string> kept = lake_parquet_names(lake.folder);
    kept.erase(foreign.filename().string());
    kept.erase(live.filename().string());
    EXPECT_EQ(kept, lake.before);
    ProcResult read = run("src.ducklake", fmt::format(R"({{"path": "{}", "dataPath": "{}/{}/", "tableName": "t"}})",
                                                      lake.catalog, dir_.path().string(), lake.data),
                          "snk.csv", R"({"path": "out.csv"})");
    ASSERT_EQ(read.code, 0) << read.out << read.err;
    EXPECT_EQ(read_text(dir_.path() / "out.csv"), "id,name\n1,a\n2,b\n");
  }
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
}  // namespace sorbel::e2e
