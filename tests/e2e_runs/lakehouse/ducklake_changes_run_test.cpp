// DuckLake's change feed (src.ducklake.changes), its diff (src.ducklake.diff) and maintenance
// (src.ducklake.maintain) through the real runner on the engine's own layer, against catalogs the
// layer's sink wrote, in each of the three catalog hosts, checked with the host's own client
// (ducklake_layer_support.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e_runs/lakehouse/ducklake_layer_support.h"

namespace sorbel::e2e {
namespace {

namespace fs = std::filesystem;
using testing_lake::LakeRun;

template <class H>
class LakeChangesRun : public LakeRun<H> {
 protected:
  ProcResult write(const std::string& csv, const std::string& extra) {
    write_text(this->dir_.path() / "in.csv", csv);
    return this->run("src.csv", R"({"path": "in.csv"})", "snk.ducklake",
                     fmt::format(R"({{{}, "tableName": "t", {}}})", this->lake_props(), extra));
  }
  // A pipeline of `source` (a component and its properties' extra members) into out.csv, with
  // `more` nodes and edges after them.
  std::string pipeline(const std::string& component, const std::string& extra, const std::string& more_nodes = "",
                       const std::string& more_edges = "") {
    return fmt::format(R"({{"nodes":[
      {{"id":"feed","position":{{"x":0,"y":0}},"data":{{"label":"Feed","componentId":"{}","properties":{{{}, {}}}}}}},
      {{"id":"out","position":{{"x":1,"y":0}},"data":{{"label":"Out","componentId":"snk.csv","properties":{{"path":"out.csv"}}}}}}{}],
      "edges":[{{"id":"e1","source":"feed","target":"out"}}{}]}})",
                       component, this->lake_props(), extra, more_nodes, more_edges);
  }
  std::string out() { return read_text(this->dir_.path() / "out.csv"); }
  std::string saved() { return read_text(this->dir_.path() / "state" / "p" / "feed.json"); }
  std::string read_table() {
    ProcResult r = this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "t"}})", this->lake_props()), "snk.csv",
                             R"({"path": "table.csv"})");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return testing_lake::lake_sorted_csv(read_text(this->dir_.path() / "table.csv"));
  }
  ProcResult maintain(const std::string& extra) {
    return this->run_pipeline(pipeline("src.ducklake.maintain", extra));
  }
  std::uint64_t parquet_files() {
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(this->data_root()))
      n += e.is_regular_file() && e.path().extension() == ".parquet";
    return n;
  }
};

TYPED_TEST_SUITE(LakeChangesRun, testing_lake::LakeHosts, testing_lake::LakeHostNames);

TYPED_TEST(LakeChangesRun, TheChangeFeedDeliversEachSnapshotOnceAndSavesItOnlyWhenTheRunSucceeds) {
  ASSERT_EQ(this->write("id,name\n1,a\n2,b\n3,c\n", R"("mode": "append")").code, 0);
  const std::string feed = this->pipeline("src.ducklake.changes", R"("table": "t")");
  ProcResult r = this->run_pipeline(feed);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ducklake-cdc: 3 change row(s) from snapshot 0 to 1"), std::string::npos) << r.out;
  EXPECT_EQ(this->out(), "snapshot_id,rowid,change_type,id,name\n1,0,insert,1,a\n1,1,insert,2,b\n1,2,insert,3,c\n");
  EXPECT_NE(this->saved().find("\"snapshot_id\": 1"), std::string::npos) << this->saved();

  ASSERT_EQ(this->write("id,name\n2,B\n4,d\n", R"("mode": "upsert", "conflictColumns": ["id"])").code, 0);
  // A run whose other sink fails delivers nothing for good: the position stays.
  const std::string failing = this->pipeline(
      "src.ducklake.changes", R"("table": "t")",
      fmt::format(R"(,{{"id":"bad","position":{{"x":1,"y":1}},"data":{{"label":"Bad","componentId":"snk.ducklake","properties":{{{}, "tableName":"absent", "mode":"truncate"}}}}}})",
                  this->lake_props()),
      R"(,{"id":"e2","source":"feed","target":"bad"})");
  r = this->run_pipeline(failing);
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(this->saved().find("\"snapshot_id\": 1"), std::string::npos) << this->saved();

  r = this->run_pipeline(feed);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->out(), "snapshot_id,rowid,change_type,id,name\n2,1,delete,2,b\n2,3,insert,2,B\n2,4,insert,4,d\n");
  EXPECT_NE(this->saved().find("\"snapshot_id\": 2"), std::string::npos) << this->saved();
  r = this->run_pipeline(feed);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ducklake-cdc: no new changes (snapshot 2 -> 2)"), std::string::npos) << r.out;
  EXPECT_EQ(this->out(), "snapshot_id,rowid,change_type,id,name\n");

  // Inserts only, from the first snapshot on.
  std::error_code ec;
  fs::remove(this->dir_.path() / "state" / "p" / "feed.json", ec);
  r = this->run_pipeline(this->pipeline("src.ducklake.changes", R"("table": "t", "insertsOnly": true, "initialSnapshot": 1)"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->out(), "snapshot_id,rowid,change_type,id,name\n2,3,insert,2,B\n2,4,insert,4,d\n");
}

TYPED_TEST(LakeChangesRun, ADiffBetweenTwoVersionsFeedsTheDiffSummary) {
  ASSERT_EQ(this->write("id,name\n1,a\n2,b\n3,c\n", R"("mode": "append")").code, 0);
  ASSERT_EQ(this->write("id,name,op\n2,B,\n3,,delete\n4,d,\n",
                        R"("mode": "upsert", "conflictColumns": ["id"], "deleteColumn": "op")")
                .code,
            0);
  ProcResult r = this->run_pipeline(this->pipeline("src.ducklake.diff", R"("table": "t", "fromVersion": 2, "toVersion": 2)"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->out(), "snapshot_id,rowid,change_type,id,name\n2,1,delete,2,b\n2,2,delete,3,c\n2,3,insert,2,B\n2,4,insert,4,d\n");

  const std::string summary = fmt::format(R"({{"nodes":[
    {{"id":"feed","position":{{"x":0,"y":0}},"data":{{"label":"Diff","componentId":"src.ducklake.diff","properties":{{{}, "table":"t", "fromVersion": 1, "toVersion": "2"}}}}}},
    {{"id":"sum","position":{{"x":1,"y":0}},"data":{{"label":"Sum","componentId":"xf.diffsummary","properties":{{}}}}}},
    {{"id":"out","position":{{"x":2,"y":0}},"data":{{"label":"Out","componentId":"snk.csv","properties":{{"path":"out.csv"}}}}}}],
    "edges":[{{"id":"e1","source":"feed","target":"sum"}},{{"id":"e2","source":"sum","target":"out"}}]}})",
                                          this->lake_props());
  r = this->run_pipeline(summary);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->out(), "added,removed,updated,total_changes,summary\n5,2,0,7,\"5 added, 2 removed, 0 updated\"\n");
  // A version the catalog does not have fails the node.
  r = this->run_pipeline(this->pipeline("src.ducklake.diff", R"("table": "t", "fromVersion": 1, "toVersion": 7)"));
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("the catalog has no snapshot 7"), std::string::npos) << r.out << r.err;
}

TYPED_TEST(LakeChangesRun, MaintenanceCompactsExpiresAndCleansUpWhatNoSnapshotNeeds) {
  for (const char* row : {"id,name\n1,a\n", "id,name\n2,b\n", "id,name\n3,c\n"})
    ASSERT_EQ(this->write(row, R"("mode": "append")").code, 0);
  ASSERT_EQ(this->write("id,name\n2,B\n", R"("mode": "upsert", "conflictColumns": ["id"])").code, 0);
  const std::string before = this->read_table();
  EXPECT_EQ(before, "id,name\n1,a\n2,B\n3,c\n");

  // compact: the four live files become one; the rows, their ids and older snapshots stay.
  ProcResult r = this->maintain(R"("operation": "compact")");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ducklake compact: 1 row(s) - files 4 -> 1"), std::string::npos) << r.out;
  EXPECT_EQ(this->out(), "schema_name,table_name,files_processed,files_created\nmain,t,4,1\n");
  EXPECT_EQ(this->q("SELECT changes_made FROM ducklake_snapshot_changes WHERE snapshot_id = 5"), "compacted_table:1\n");
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_data_file WHERE end_snapshot = 5"), "4\n");
  EXPECT_EQ(this->q("SELECT begin_snapshot, record_count FROM ducklake_data_file WHERE end_snapshot IS NULL"), "5|3\n");
  EXPECT_EQ(this->read_table(), before);
  r = this->run_pipeline(this->pipeline("src.ducklake.diff", R"("table": "t", "fromVersion": 1, "toVersion": 5)"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The compaction is no change: the feed over it is the feed of the writes alone.
  EXPECT_EQ(this->out(), "snapshot_id,rowid,change_type,id,name\n1,0,insert,1,a\n2,1,insert,2,b\n3,2,insert,3,c\n"
                         "4,1,delete,2,b\n4,3,insert,2,B\n");

  // expireSnapshots: a dry run changes nothing; then every snapshot but the newest goes, and the
  // files only they saw are scheduled for deletion.
  r = this->maintain(R"("operation": "expireSnapshots", "versions": "1, 2,3 ,4", "dryRun": true)");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ducklake expireSnapshots (dry run, nothing was deleted): 4 row(s)"), std::string::npos) << r.out;
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_snapshot"), "6\n");
  r = this->maintain(R"("operation": "expireSnapshots", "versions": "1, 2,3 ,4")");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->q("SELECT snapshot_id FROM ducklake_snapshot ORDER BY 1"), "0\n5\n");
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_files_scheduled_for_deletion"), "5\n");
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_data_file"), "1\n");
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_delete_file"), "0\n");
  EXPECT_EQ(this->parquet_files(), 6u);

  // cleanupFiles deletes them from the disk and the schedule.
  r = this->maintain(R"("operation": "cleanupFiles", "cleanupAll": true, "dryRun": true)");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->parquet_files(), 6u);
  r = this->maintain(R"("operation": "cleanupFiles", "cleanupAll": true)");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ducklake cleanupFiles: 5 row(s)"), std::string::npos) << r.out;
  EXPECT_EQ(this->parquet_files(), 1u);
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_files_scheduled_for_deletion"), "0\n");

  // deleteOrphans removes data files no row names, and nothing else in the folder.
  const fs::path folder = fs::path(this->data_root()) / "main" / "t";
  write_text(folder / "stray.parquet", "not a data file of the lake");
  write_text(folder / "notes.txt", "kept");
  r = this->maintain(R"("operation": "deleteOrphans", "cleanupAll": true, "dryRun": true)");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->out(), "path\n" + (folder / "stray.parquet").string() + "\n");
  EXPECT_TRUE(fs::exists(folder / "stray.parquet"));
  r = this->maintain(R"("operation": "deleteOrphans", "cleanupAll": true)");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(folder / "stray.parquet"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(this->read_table(), before);

  r = this->maintain(R"("operation": "stats")");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(this->out().find(",0,1,"), std::string::npos) << this->out();
}

// A file maintenance makes carries the format's column statistics, as an appended one does: a
// reader pruning files by them (the format's query: a file whose bounds hold the value) finds it.
TYPED_TEST(LakeChangesRun, FilesMaintenanceMakesCarryTheColumnStatisticsReadersPruneBy) {
  for (const char* rows : {"k,name\n10,a\n50,\n", "k,name\n60,b\n", "k,name\n-5,c\n"})
    ASSERT_EQ(this->write(rows, R"("mode": "append")").code, 0);
  // The live file whose statistics place `value` within the bounds of column `column`.
  auto pruned_to = [&](const std::string& column, int value) {
    return this->q(fmt::format(
        "SELECT s.data_file_id FROM ducklake_file_column_stats s JOIN ducklake_data_file f USING (data_file_id) JOIN "
        "ducklake_column c ON c.table_id = s.table_id AND c.column_id = s.column_id WHERE f.end_snapshot IS NULL AND "
        "c.column_name = '{0}' AND CASE WHEN c.column_name = '{0}' THEN CAST(s.min_value AS BIGINT) END <= {1} AND CASE WHEN "
        "c.column_name = '{0}' THEN CAST(s.max_value AS BIGINT) END >= {1} ORDER BY 1",
        column, value));
  };
  const std::string live_file = "SELECT data_file_id FROM ducklake_data_file WHERE end_snapshot IS NULL";
  const std::string live_stats =
      "SELECT c.column_name, s.value_count, s.null_count, s.min_value, s.max_value FROM ducklake_file_column_stats s JOIN "
      "ducklake_data_file f USING (data_file_id) JOIN ducklake_column c ON c.table_id = s.table_id AND c.column_id = "
      "s.column_id WHERE f.end_snapshot IS NULL ORDER BY 1, 2";

  ProcResult r = this->maintain(R"("operation": "compact")");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string compacted = this->q(live_file);
  ASSERT_EQ(std::count(compacted.begin(), compacted.end(), '\n'), 1) << compacted;
  EXPECT_EQ(pruned_to("k", 50), compacted);
  EXPECT_EQ(pruned_to("k", -5), compacted);
  EXPECT_EQ(pruned_to("k", 61), "");
  EXPECT_EQ(this->q(live_stats), "k|4|0|-5|60\nname|4|1|a|c\n");

  // rewrite: the file an upsert deleted rows of is written anew, with its own statistics.
  ASSERT_EQ(this->write("k,name\n60,z\n", R"("mode": "upsert", "conflictColumns": ["k"])").code, 0);
  r = this->maintain(R"("operation": "rewrite", "deleteThreshold": 0.1)");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string rewritten = this->q(
      "SELECT data_file_id FROM ducklake_data_file WHERE end_snapshot IS NULL AND record_count = 3");
  ASSERT_FALSE(rewritten.empty());
  EXPECT_NE(rewritten, compacted);
  EXPECT_EQ(pruned_to("k", 10), rewritten);
  EXPECT_EQ(this->q(live_stats), "k|1|0|60|60\nk|3|0|-5|50\nname|1|0|z|z\nname|3|1|a|c\n");
  EXPECT_EQ(this->read_table(), "k,name\n-5,c\n10,a\n50,\n60,z\n");
}

// A catalog is a file or a database others write too: what its rows hold is data, never SQL the
// layer runs, nor a path out of the lake's data folder. SQLite keeps any text in any column,
// which makes it the host where a row can hold what its column's type would refuse.
using LakeCatalogRowsRun = LakeChangesRun<testing_lake::SqliteHost>;

TEST_F(LakeCatalogRowsRun, AScheduledFilesIdIsReadAsANumberNotRunAsSql) {
  ASSERT_EQ(this->write("id,name\n1,a\n", R"("mode": "append")").code, 0);
  this->exec("INSERT INTO ducklake_files_scheduled_for_deletion VALUES ('0; DROP TABLE ducklake_snapshot; --', "
             "'gone.parquet', 1, '2000-01-01 00:00:00+00')");
  ProcResult r = this->maintain(R"("operation": "cleanupFiles", "cleanupAll": true)");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE((r.out + r.err).find("which is no number; nothing was deleted"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_snapshot"), "2\n");
}

TEST_F(LakeCatalogRowsRun, AFileTheCatalogPlacesOutsideTheDataPathIsNotRead) {
  ASSERT_EQ(this->write("id,name\n1,a\n", R"("mode": "append")").code, 0);
  std::string file = this->q("SELECT path FROM ducklake_data_file");
  file.pop_back();
  const fs::path outside = this->dir_.path() / "outside.parquet";
  fs::copy_file(fs::path(this->data_root()) / "main" / "t" / file, outside);
  this->exec(fmt::format("UPDATE ducklake_data_file SET path = '{}', path_is_relative = 0", outside.string()));
  ProcResult r = this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "t"}})", this->lake_props()), "snk.csv",
                           R"({"path": "table.csv"})");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE((r.out + r.err).find(fmt::format("ducklake: the table main.t of node src names the file {}, outside the lake's "
                                             "data folder {}",
                                             outside.string(), this->data_root())),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(this->dir_.path() / "table.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
