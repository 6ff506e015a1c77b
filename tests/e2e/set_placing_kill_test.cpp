// A write of several files placed over an older one, the runner killed outright at each step of
// the placing (SORBEL_TEST_KILL_AT): the target holds the old set or the new one, never a mix,
// once the next write of it has put back what a journaled placing left; and what is placed is
// synced before its name and its folder after.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// src.csv (in.csv) -> snk.parquet partitioned by p into `path`.
std::string placing_pipeline(const std::string& path, bool partitioned = true) {
  const std::string partitions = partitioned ? R"(, "partitionBy": ["p"])" : "";
  return R"({"nodes": [
    {"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
    {"id": "out", "position": {"x": 200, "y": 0}, "data": {"label": "Out", "componentId": "snk.parquet",
     "properties": {"path": ")" + path + "\"" + partitions + R"(}}}],
   "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
}

const std::map<std::string, std::optional<std::string>> kPlacingEnv = {{"SORBEL_WORKSPACE", std::nullopt}};

ProcResult placing_run(const fs::path& dir, const std::string& rows, const std::string& kill_at = "") {
  write_text(dir / "in.csv", "id,p\n" + rows);
  auto env = kPlacingEnv;
  if (!kill_at.empty()) env["SORBEL_TEST_KILL_AT"] = "placing:" + kill_at;
  return run_runner({"--pipeline", "p.json"}, dir, env);
}

// "id:p" of every row below `folder`, by id.
std::string placed_rows(const fs::path& dir, const std::string& folder) {
  auto r = run_program(duckdb_bin(), {":memory:", "-list", "-noheader", "-c",
                                      "SELECT string_agg(id::VARCHAR || ':' || p::VARCHAR, ' ' ORDER BY id) FROM read_parquet('" +
                                          folder + "/*/*.parquet', hive_partitioning = true)"},
                       dir);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

std::vector<std::string> partials_beside(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".sorbel-partial-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  return names;
}

// The process id in a partial folder's name ".parts.sorbel-partial-<pid>-<random>".
std::string partial_owner(const std::string& name) {
  const std::string marker = ".sorbel-partial-";
  const std::size_t at = name.find(marker) + marker.size();
  return name.substr(at, name.find('-', at) - at);
}

struct KillCase {
  std::string label;
  bool behind_link;  // the target folder is a symbolic link: the placing is journaled
  std::string step;
};

class SetPlacingKill : public testing::TestWithParam<KillCase> {};

// Run A writes p=1..3, run B (p=2..4) is killed before the n-th rename of its placing, run C
// writes p=3 only. The folder swap has one rename: killed before it, the target is A's exactly.
// A journaled placing (into a linked folder, a partition at a time) may be left mixed by the
// kill, and C puts it back before it writes, saying so in its record: C's output is A's with
// p=3 replaced, with nothing of B's, and nothing of any run is left beside the target.
TEST_P(SetPlacingKill, TheTargetHoldsTheOldSetOrTheNewOne) {
  const KillCase& c = GetParam();
  TempDir dir;
  write_text(dir.path() / "p.json", placing_pipeline("parts"));
  if (c.behind_link) {
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink("real", dir.path() / "parts");
  }
  const std::string kOld = "1:1 2:2 3:3\n";
  ProcResult a = placing_run(dir.path(), "1,1\n2,2\n3,3\n");
  ASSERT_EQ(a.code, 0) << a.out << a.err;
  ASSERT_EQ(placed_rows(dir.path(), "parts"), kOld);

  ProcResult b = placing_run(dir.path(), "12,2\n13,3\n14,4\n", c.step);
  ASSERT_EQ(b.code, 128 + SIGKILL) << b.out << b.err;
  const std::vector<std::string> left = partials_beside(dir.path());
  ASSERT_EQ(left.size(), 1u);
  if (!c.behind_link) {
    EXPECT_EQ(placed_rows(dir.path(), "parts"), kOld);
  }

  ProcResult next = placing_run(dir.path(), "100,3\n");
  ASSERT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_EQ(placed_rows(dir.path(), "parts"), "1:1 2:2 100:3\n");
  EXPECT_EQ(partials_beside(dir.path()), std::vector<std::string>{});
  const std::string undone = "parts: a stopped run's placing (process " + partial_owner(left[0]) +
                             ") was undone; the target holds what it held before that run";
  EXPECT_EQ(next.out.find(undone) != std::string::npos, c.behind_link) << next.out;
  if (c.behind_link) {
    EXPECT_TRUE(fs::is_symlink(dir.path() / "parts"));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, SetPlacingKill,
                         testing::Values(KillCase{"swap", false, "1"}, KillCase{"journaled_first", true, "1"},
                                         KillCase{"journaled_second", true, "2"},
                                         KillCase{"journaled_last", true, "3"}),
                         [](const auto& i) { return i.param.label; });

// `retention prune` puts back a placing a killed run left half done before it removes the run's
// partial folder: the target holds the old set again, every row of it.
TEST(SetPlacingRetention, PruneUndoesAKilledPlacingBeforeRemovingItsFolder) {
  TempDir dir;
  write_text(dir.path() / "p.json", placing_pipeline("parts"));
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink("real", dir.path() / "parts");
  ProcResult a = placing_run(dir.path(), "1,1\n2,2\n3,3\n");
  ASSERT_EQ(a.code, 0) << a.out << a.err;
  ProcResult b = placing_run(dir.path(), "12,2\n13,3\n14,4\n", "2");
  ASSERT_EQ(b.code, 128 + SIGKILL) << b.out << b.err;
  ASSERT_EQ(placed_rows(dir.path(), "parts"), "1:1 3:3 12:2\n") << "the kill left no half-done placing";
  const std::vector<std::string> left = partials_beside(dir.path());
  ASSERT_EQ(left.size(), 1u);

  ProcResult prune = run_runner({"retention", "prune"}, dir.path(), kPlacingEnv);
  ASSERT_EQ(prune.code, 0) << prune.out << prune.err;
  EXPECT_NE(prune.out.find("./" + left[0] + "  (left by process " + partial_owner(left[0]) + ", which is gone)"),
            std::string::npos)
      << prune.out;
  EXPECT_EQ(placed_rows(dir.path(), "parts"), "1:1 2:2 3:3\n");
  EXPECT_EQ(partials_beside(dir.path()), std::vector<std::string>{});
}

// 2,000 partitions written over 2,000 older ones, half of which the new rows touch: killed in the
// placing the target holds exactly the old rows or exactly the new result, and the write that
// finishes leaves each old partition the new rows do not touch, and only those.
TEST(SetPlacingMany, TwoThousandPartitionsOverOlderOnes) {
  TempDir dir;
  write_text(dir.path() / "p.json", placing_pipeline("parts"));
  std::string old_rows, new_rows;
  for (int id = 0; id < 4000; ++id) old_rows += std::to_string(id) + "," + std::to_string(id % 2000) + "\n";
  for (int p = 1000; p < 3000; ++p) new_rows += std::to_string(10000 + p) + "," + std::to_string(p) + "\n";
  ProcResult a = placing_run(dir.path(), old_rows);
  ASSERT_EQ(a.code, 0) << a.out << a.err;
  auto summary = [&] {
    auto r = run_program(duckdb_bin(),
                         {":memory:", "-list", "-noheader", "-c",
                          "SELECT count(*), sum(id), count(DISTINCT p), "
                          "bool_and(CASE WHEN id < 10000 THEN p::BIGINT = id % 2000 ELSE p::BIGINT = id - 10000 END) "
                          "FROM read_parquet('parts/*/*.parquet', hive_partitioning = true)"},
                         dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  const std::string kOld = "4000|7998000|2000|true\n";
  // p 0..999 of the old rows (ids p and p + 2000), then the 2,000 new rows.
  const std::string kNew = "4000|26998000|3000|true\n";
  ASSERT_EQ(summary(), kOld);
  for (const std::string step : {"1", "1000"}) {
    SCOPED_TRACE(step);
    ProcResult killed = placing_run(dir.path(), new_rows, step);
    const std::string now = summary();
    EXPECT_TRUE(now == kOld || now == kNew) << now << killed.out;
    if (killed.code == 0) break;
  }
  ProcResult b = placing_run(dir.path(), new_rows);
  ASSERT_EQ(b.code, 0) << b.out << b.err;
  EXPECT_EQ(summary(), kNew);
  EXPECT_EQ(partials_beside(dir.path()), std::vector<std::string>{});
}

// The bytes of every file of the Shapefile set "set.*" in `dir`, by name.
std::map<std::string, std::string> shapefile_set(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("set."))
      out[entry.path().filename().string()] = read_text(entry.path());
  return out;
}

ProcResult shapefile_run(const fs::path& dir, const std::string& rows, const std::string& extra,
                         const std::string& kill_at = "") {
  write_text(dir / "in.csv", "id,x,wkt\n" + rows);
  const std::string nodes =
      pipeline_node("src", "src.csv", R"J({"path": "in.csv"})J") + ", " +
      pipeline_node("v", "code.sql", R"J({"sql": "SELECT CAST(id AS INTEGER) AS id, CAST(x AS DOUBLE) AS x, wkt FROM input"})J") +
      ", " + pipeline_node("mk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:4326"})J") + ", " +
      pipeline_node("out", "snk.spatial", R"J({"path": "set.shp", "driver": "ESRI Shapefile")J" + extra + "}");
  write_text(dir / "p.json", "{\"nodes\": [" + nodes + "], \"edges\": [" + pipeline_edge("src", "v") + ", " +
                                 pipeline_edge("v", "mk") + ", " + pipeline_edge("mk", "out") + "]}");
  std::map<std::string, std::optional<std::string>> env = {{"SORBEL_WORKSPACE", std::nullopt},
                                                           {"SORBEL_EXTENSION_DOWNLOADS", "0"}};
  if (!kill_at.empty()) env["SORBEL_TEST_KILL_AT"] = "placing:" + kill_at;
  return run_runner({"--pipeline", "p.json"}, dir, env);
}

// A Shapefile's files beside others are placed journaled: killed before each of its moves (its
// .dbf, .prj, .shx, the stale .cpg out of the way, the .shp last), the next write of the set puts
// the old files back before it writes, so that a write the format then refuses leaves the old
// set, every byte of it; a good write after it leaves its own set and nothing beside.
TEST(SetPlacingShapefile, AKilledPlacingIsPutBackByTheNextWrite) {
  if (!fs::exists("/usr/bin/ogrinfo")) GTEST_SKIP() << "ogrinfo (gdal-bin) not installed";
  for (const std::string step : {"1", "2", "3", "4", "5"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    write_text(dir.path() / "set.txt", "the user's own");
    ProcResult a = shapefile_run(dir.path(), "1,1.5,\"POINT(1 2)\"\n2,2.5,\"POINT(3 4)\"\n", R"J(, "encoding": "UTF-8")J");
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    const auto old_set = shapefile_set(dir.path());
    ASSERT_EQ(old_set.size(), 6u);  // .cpg .dbf .prj .shp .shx and the user's .txt

    ProcResult b = shapefile_run(dir.path(), "7,7.5,\"POINT(7 8)\"\n", "", step);
    ASSERT_EQ(b.code, 128 + SIGKILL) << b.out << b.err;

    ProcResult refused = shapefile_run(dir.path(), "1,1.5,\"POINT(1 2)\"\n2,2.5,\"LINESTRING(0 0,1 1)\"\n", "");
    EXPECT_NE(refused.code, 0) << refused.out;
    EXPECT_EQ(shapefile_set(dir.path()), old_set);
    EXPECT_EQ(partials_beside(dir.path()), std::vector<std::string>{});

    ProcResult good = shapefile_run(dir.path(), "3,3.5,\"POINT(5 6)\"\n", "");
    ASSERT_EQ(good.code, 0) << good.out << good.err;
    ProcResult info = run_program("/usr/bin/ogrinfo", {"-al", "-so", "set.shp"}, dir.path());
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("Feature Count: 1"), std::string::npos) << info.out;
    EXPECT_FALSE(fs::exists(dir.path() / "set.cpg"));
    EXPECT_EQ(read_text(dir.path() / "set.txt"), "the user's own");
    EXPECT_EQ(partials_beside(dir.path()), std::vector<std::string>{});
  }
}

// The system calls of a run under strace, every thread's in the order they were made, one a line
// (a call another thread's cut in two is written "<unfinished ...>" and its first half is the
// line that names it).
std::vector<std::string> traced_run(const fs::path& dir) {
  auto r = run_program("/usr/bin/strace", {"-f", "-y", "-o", (dir / "trace.txt").string(), "-e",
                                           "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat", runner_bin().string(),
                                           "--pipeline", "p.json"},
                       dir, kPlacingEnv);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::string> lines;
  std::ifstream in(dir / "trace.txt");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Where in `lines` the first line holding every one of `parts` is; lines.size() when none.
std::size_t trace_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts,
                       std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return lines[i].find(p) != std::string::npos; }))
      return i;
  return lines.size();
}

// A single file is synced before the rename that names it and its folder after; a partitioned
// write's files before the one swap of the folders, the folder after.
TEST(SetPlacingSync, PlacedFilesAreSyncedBeforeTheirNameAndTheFolderAfter) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace not installed";
  {
    TempDir dir;
    const std::string folder = fs::canonical(dir.path()).string();
    write_text(dir.path() / "p.json", placing_pipeline("out.parquet", false));
    write_text(dir.path() / "in.csv", "id,p\n1,1\n");
    const auto lines = traced_run(dir.path());
    const std::size_t rename = trace_line(lines, {"rename(\".out.parquet.sorbel-partial-", "\"out.parquet\""});
    ASSERT_LT(rename, lines.size()) << "no rename onto out.parquet";
    const std::size_t data = trace_line(lines, {"fsync(", "/.out.parquet.sorbel-partial-"});
    EXPECT_LT(data, rename) << "the file's data is not synced before its rename";
    EXPECT_LT(trace_line(lines, {"fsync(", "<" + folder + ">"}, rename), lines.size())
        << "the folder is not synced after the rename";
  }
  {
    TempDir dir;
    const std::string folder = fs::canonical(dir.path()).string();
    write_text(dir.path() / "p.json", placing_pipeline("parts"));
    ASSERT_EQ(placing_run(dir.path(), "1,1\n").code, 0);
    write_text(dir.path() / "in.csv", "id,p\n2,1\n3,2\n");
    const auto lines = traced_run(dir.path());
    const std::size_t swap = trace_line(lines, {"renameat2(", "/.parts.sorbel-partial-", "\"parts\"", "RENAME_EXCHANGE"});
    ASSERT_LT(swap, lines.size()) << "the folders are not swapped";
    for (const std::string partition : {"/parts/p=1/data_0.parquet>", "/parts/p=2/data_0.parquet>", "/parts/p=2>"})
      EXPECT_LT(trace_line(lines, {"fsync(", ".parts.sorbel-partial-", partition}), swap) << partition;
    EXPECT_LT(trace_line(lines, {"fsync(", "<" + folder + ">"}, swap), lines.size())
        << "the folder is not synced after the swap";
  }
}

// An Iceberg table's data file, manifest and manifest list are synced, and their folders, before
// the metadata file that names them is linked into place.
TEST(SetPlacingSync, AnIcebergCommitNamesOnlySyncedFiles) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace not installed";
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n2\n");
  write_text(dir.path() / "p.json", R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
    {"id": "lake", "type": "sink", "position": {"x": 1, "y": 0},
     "data": {"label": "Lake", "componentId": "snk.iceberg", "properties": {"path": "t"}}}],
    "edges": [{"id": "e1", "source": "src", "target": "lake"}]})");
  const auto lines = traced_run(dir.path());
  const std::size_t commit = trace_line(lines, {"link", "v1.metadata.json"});
  ASSERT_LT(commit, lines.size()) << "no metadata file linked";
  const std::string table = fs::canonical(dir.path()).string() + "/t";
  for (const std::vector<std::string>& synced :
       {std::vector<std::string>{"fsync(", table + "/data/", ".parquet>"}, {"fsync(", table + "/metadata/snap-", ".avro>"},
        {"fsync(", table + "/metadata/", "-m0", ".avro>"}, {"fsync(", "<" + table + "/data>"}})
    EXPECT_LT(trace_line(lines, synced), commit) << synced[1] << synced.back();
}

}  // namespace
}  // namespace sorbel::e2e
