// src.ducklake and snk.ducklake through the real runner where DuckDB's ducklake extension cannot be
// loaded, so the engine's own layer reads and writes the lake: on a catalog in a DuckDB file, a
// SQLite file and a PostgreSQL database, each read back with its host's own client and held to
// the format's rules (snapshots, begin and end snapshots, file ids, row ids, statistics), and on
// catalogs made by hand from the format's DDL for the reader (ducklake_layer_support.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e_runs/lakehouse/ducklake_layer_support.h"
#include "tests/support/source_sink_pipeline.h"
#include "engine/base/process/writer_tag.h"
#include "tests/support/file_locks.h"
#include "tests/support/gone_process.h"

namespace sorbel::e2e {
namespace {

namespace fs = std::filesystem;
using testing_lake::LakeRun;

template <class H>
class LakeLayerRun : public LakeRun<H> {
 protected:
  // Writes `csv` to in.csv and runs it into table `table` with the sink's `extra` members.
  ProcResult write(const std::string& csv, const std::string& table, const std::string& extra) {
    write_text(this->dir_.path() / "in.csv", csv);
    return this->run("src.csv", R"({"path": "in.csv"})", "snk.ducklake",
                     fmt::format(R"({{{}, "tableName": "{}", {}}})", this->lake_props(), table, extra));
  }
  // The rows of src.ducklake with `extra` members, as the CSV sink writes them; the run counts
  // the source's rows (from the catalog, for a table read as it is) as the rows written.
  std::string read(const std::string& extra) {
    ProcResult r = this->run("src.ducklake", fmt::format(R"({{{}, {}}})", this->lake_props(), extra), "snk.csv",
                             R"({"path": "out.csv"})");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string text = read_text(this->dir_.path() / "out.csv");
    const auto rows = std::count(text.begin(), text.end(), '\n') - 1;
    if (r.code == 0 && rows >= 0) {
      EXPECT_NE(r.out.find(fmt::format("ok ({} rows) - ducklake: read", rows)), std::string::npos) << r.out;
    }
    return testing_lake::lake_sorted_csv(text);
  }
  // A hand-made table of a changed schema (below).
  void make_evolved_table();
};

TYPED_TEST_SUITE(LakeLayerRun, testing_lake::LakeHosts, testing_lake::LakeHostNames);

TYPED_TEST(LakeLayerRun, AppendsCreateTheCatalogAndSnapshotsTheFormatDescribes) {
  ProcResult r = this->write("id,name\n1,a\n2,b\n3,c\n", "t", R"("mode": "append")");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ducklake: wrote 3 rows to main.t as snapshot 1"), std::string::npos) << r.out;

  // Snapshot 0 made the catalog and schema main; snapshot 1 the table and its first file.
  EXPECT_EQ(this->q("SELECT snapshot_id, schema_version, next_catalog_id, next_file_id FROM ducklake_snapshot ORDER BY 1"),
            "0|0|1|0\n1|1|2|1\n");
  EXPECT_EQ(this->q("SELECT changes_made FROM ducklake_snapshot_changes ORDER BY snapshot_id"),
            "created_schema:\"main\"\ncreated_table:\"main\".\"t\",inserted_into_table:1\n");
  EXPECT_EQ(this->q("SELECT \"key\", \"value\" FROM ducklake_metadata WHERE \"key\" IN ('version', 'data_path') ORDER BY 1"),
            "data_path|" + this->data_root() + "\nversion|1.0\n");
  EXPECT_EQ(this->q("SELECT schema_id, schema_name, path FROM ducklake_schema"), "0|main|main/\n");
  EXPECT_EQ(this->q("SELECT table_id, schema_id, begin_snapshot, table_name, path FROM ducklake_table"), "1|0|1|t|t/\n");
  EXPECT_EQ(this->q("SELECT column_id, column_order, column_name, column_type, begin_snapshot FROM ducklake_column ORDER BY 1"),
            "1|0|id|int64|1\n2|1|name|varchar|1\n");
  EXPECT_EQ(this->q("SELECT data_file_id, table_id, begin_snapshot, coalesce(CAST(end_snapshot AS VARCHAR), '-'), "
                    "record_count, row_id_start, file_format FROM ducklake_data_file"),
            "0|1|1|-|3|0|parquet\n");
  EXPECT_EQ(this->q("SELECT table_id, record_count, next_row_id FROM ducklake_table_stats"), "1|3|3\n");
  EXPECT_EQ(this->q("SELECT column_id, min_value, max_value FROM ducklake_file_column_stats ORDER BY 1"), "1|1|3\n2|a|c\n");

  // The file is where its relative path says, as large as the catalog says, its columns carrying
  // their column ids as field ids.
  std::string file = this->q("SELECT path FROM ducklake_data_file");
  file.pop_back();
  const fs::path on_disk = fs::path(this->data_root()) / "main" / "t" / file;
  ASSERT_TRUE(fs::exists(on_disk)) << on_disk;
  EXPECT_EQ(this->q("SELECT file_size_bytes FROM ducklake_data_file"), std::to_string(fs::file_size(on_disk)) + "\n");
  EXPECT_EQ(this->duckdb(fmt::format("SELECT name, field_id FROM parquet_schema('{}') WHERE field_id IS NOT NULL",
                                     on_disk.string())),
            "id|1\nname|2\n");

  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,name\n1,a\n2,b\n3,c\n");

  // A second append is a second file whose row ids continue the table's.
  r = this->write("id,name\n4,d\n", "t", R"("mode": "append")");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->q("SELECT data_file_id, begin_snapshot, row_id_start FROM ducklake_data_file ORDER BY 1"), "0|1|0\n1|2|3\n");
  EXPECT_EQ(this->q("SELECT record_count, next_row_id FROM ducklake_table_stats"), "4|4\n");
  EXPECT_EQ(this->q("SELECT changes_made FROM ducklake_snapshot_changes WHERE snapshot_id = 2"), "inserted_into_table:1\n");
  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,name\n1,a\n2,b\n3,c\n4,d\n");
  // A query over the attached catalog reads the tables it names.
  EXPECT_EQ(this->read(R"("mode": "sql", "sql": "SELECT count(*) AS n, max(name) AS top FROM sorbel_src.main.t")"),
            "n,top\n4,d\n");
}

TYPED_TEST(LakeLayerRun, UpsertsReplaceRowsThroughDeleteFilesAndOlderSnapshotsStillRead) {
  ASSERT_EQ(this->write("id,name\n1,a\n2,b\n3,c\n", "t", R"("mode": "append")").code, 0);
  const std::string upsert = R"("mode": "upsert", "conflictColumns": ["id"], "deleteColumn": "op")";
  ProcResult r = this->write("id,name,op\n2,B,\n3,c,delete\n4,d,\n", "t", upsert);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("wrote 2 rows to main.t as snapshot 2"), std::string::npos) << r.out;

  // Rows 2 and 3 of the first file are deleted by a delete file; the new rows are a new file.
  EXPECT_EQ(this->q("SELECT delete_file_id, data_file_id, begin_snapshot, delete_count FROM ducklake_delete_file"), "1|0|2|2\n");
  EXPECT_EQ(this->q("SELECT data_file_id, begin_snapshot, record_count, row_id_start FROM ducklake_data_file ORDER BY 1"),
            "0|1|3|0\n2|2|2|3\n");
  EXPECT_EQ(this->q("SELECT changes_made FROM ducklake_snapshot_changes WHERE snapshot_id = 2"),
            "deleted_from_table:1,inserted_into_table:1\n");
  std::string deletes = this->q("SELECT path FROM ducklake_delete_file");
  deletes.pop_back();
  EXPECT_EQ(this->duckdb(fmt::format("SELECT pos FROM read_parquet('{}main/t/{}') ORDER BY pos", this->data_root(), deletes)),
            "1\n2\n");
  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,name\n1,a\n2,B\n4,d\n");
  EXPECT_EQ(this->read(R"("tableName": "t", "asOfVersion": 1)"), "id,name\n1,a\n2,b\n3,c\n");

  // A second upsert of the first file replaces its delete file by one naming every position.
  r = this->write("id,name,op\n1,A,\n", "t", upsert);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->q("SELECT delete_file_id, data_file_id, begin_snapshot, coalesce(CAST(end_snapshot AS VARCHAR), '-'), "
                    "delete_count FROM ducklake_delete_file ORDER BY 1"),
            "1|0|2|3|2\n3|0|3|-|3\n");
  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,name\n1,A\n2,B\n4,d\n");
  EXPECT_EQ(this->read(R"("tableName": "t", "asOfVersion": 2)"), "id,name\n1,a\n2,B\n4,d\n");

  // merge: by name, a column the input lacks keeps its value on a matched row.
  r = this->write("name,id\nBB,2\nE,5\n", "t", R"("mode": "merge", "conflictColumns": ["id"])");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,name\n1,A\n2,BB\n4,d\n5,E\n");
  EXPECT_EQ(this->q("SELECT record_count, next_row_id FROM ducklake_table_stats"), "4|8\n");
}

TYPED_TEST(LakeLayerRun, OverwriteDropsTheTableAndCreatesItAgainInOneSnapshot) {
  ASSERT_EQ(this->write("id,name\n1,a\n", "t", R"("mode": "overwrite")").code, 0);
  ProcResult r = this->write("k,v,w\nx,1,2\n", "t", R"("mode": "overwrite")");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->q("SELECT table_id, begin_snapshot, coalesce(CAST(end_snapshot AS VARCHAR), '-') FROM ducklake_table ORDER BY 1"),
            "1|1|2\n2|2|-\n");
  EXPECT_EQ(this->q("SELECT changes_made FROM ducklake_snapshot_changes WHERE snapshot_id = 2"),
            "dropped_table:1,created_table:\"main\".\"t\",inserted_into_table:2\n");
  EXPECT_EQ(this->q("SELECT data_file_id, table_id, coalesce(CAST(end_snapshot AS VARCHAR), '-') FROM ducklake_data_file ORDER BY 1"),
            "0|1|2\n1|2|-\n");
  EXPECT_EQ(this->read(R"("tableName": "t")"), "k,v,w\nx,1,2\n");
  EXPECT_EQ(this->read(R"("tableName": "t", "asOfVersion": 1)"), "id,name\n1,a\n");

  // truncate empties the table when there are new rows, by ending its files.
  r = this->write("k,v,w\ny,3,4\n", "t", R"("mode": "truncate")");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(this->read(R"("tableName": "t")"), "k,v,w\ny,3,4\n");
  EXPECT_EQ(this->q("SELECT data_file_id, coalesce(CAST(end_snapshot AS VARCHAR), '-') FROM ducklake_data_file ORDER BY 1"),
            "0|2\n1|3\n2|-\n");
}

TYPED_TEST(LakeLayerRun, AFailedWriteLeavesTheLakeAtItsLastSnapshot) {
  ASSERT_EQ(this->write("id,name\n1,a\n", "t", R"("mode": "append")").code, 0);
  const std::uint64_t files = this->data_files_on_disk();
  // Three columns into a table of two, as INSERT INTO t SELECT * refuses them.
  ProcResult r = this->write("id,name,extra\n2,b,x\n", "t", R"("mode": "append")");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("table main.t has 2 columns but the input has 3"), std::string::npos) << r.out << r.err;
  r = this->write("id,name\n2,b\n", "nope", R"("mode": "truncate")");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("there is no table main.nope to truncate"), std::string::npos) << r.out << r.err;
  // The catalog's relative paths are read against its own data path: a writer cannot move it.
  r = this->run("src.csv", R"({"path": "in.csv"})", "snk.ducklake",
                fmt::format(R"({{"path": "{}", "dataPath": "{}", "tableName": "t", "mode": "append"}})", this->catalog(),
                            (this->dir_.path() / "elsewhere").string()));
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("a writer cannot move them"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(this->dir_.path() / "elsewhere"));
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_snapshot"), "2\n");
  EXPECT_EQ(this->data_files_on_disk(), files);
  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,name\n1,a\n");
}

TYPED_TEST(LakeLayerRun, APublishGroupCommitsEveryMembersTableInOneSnapshot) {
  write_text(this->dir_.path() / "in.csv", "id\n1\n2\n");
  auto pipeline = [&](const std::string& second_table, const std::string& second_mode) {
    return fmt::format(R"({{"nodes":[
      {{"id":"src","position":{{"x":0,"y":0}},"data":{{"label":"In","componentId":"src.csv","properties":{{"path":"in.csv"}}}}}},
      {{"id":"a","position":{{"x":1,"y":0}},"data":{{"label":"First","componentId":"snk.ducklake","properties":{{{0}, "tableName":"ta", "mode":"append", "publishGroup":"g"}}}}}},
      {{"id":"b","position":{{"x":1,"y":1}},"data":{{"label":"Second","componentId":"snk.ducklake","properties":{{{0}, "tableName":"{1}", "mode":"{2}", "publishGroup":" g "}}}}}}],
      "edges":[{{"id":"e1","source":"src","target":"a"}},{{"id":"e2","source":"src","target":"b"}}]}})",
                       this->lake_props(), second_table, second_mode);
  };
  ProcResult r = this->run_pipeline(pipeline("tb", "append"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The last member in plan order commits both; the other writes nothing itself.
  EXPECT_NE(r.out.find("publish group 'g' committed as snapshot 1: main."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ducklake: publish group 'g' commits this table with '"), std::string::npos) << r.out;
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_snapshot"), "2\n");
  const std::string changes = this->q("SELECT changes_made FROM ducklake_snapshot_changes WHERE snapshot_id = 1");
  for (const char* change : {"created_table:\"main\".\"ta\"", "created_table:\"main\".\"tb\"", "inserted_into_table:1",
                             "inserted_into_table:2"})
    EXPECT_NE(changes.find(change), std::string::npos) << changes;
  EXPECT_EQ(this->q("SELECT t.table_name, f.begin_snapshot, f.record_count FROM ducklake_data_file f JOIN ducklake_table t "
                    "USING (table_id) ORDER BY 1"),
            "ta|1|2\ntb|1|2\n");

  // A member that fails takes the other's rows with it: nothing of the run is committed. The
  // failure is the member's whose write was refused, the committing stage's or another's, and
  // no stage of the group is ok.
  const std::regex ok_line(R"(\n\s*(a|b)\s+ok\b)");
  r = this->run_pipeline(pipeline("absent", "truncate"));
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\s*b\s+error)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\s*a\s+skipped - nothing was committed: publish group 'g' failed at Second \(b\))")))
      << r.out;
  EXPECT_FALSE(std::regex_search(r.out, ok_line)) << r.out;
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_snapshot"), "2\n");
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_data_file"), "2\n");
  EXPECT_EQ(this->read(R"("tableName": "ta")"), "id\n1\n2\n");

  // The first member's input does not fit its table (two columns now): the failure is its own.
  ASSERT_EQ(this->write("id,name\n1,x\n", "ta", R"("mode": "overwrite")").code, 0);
  write_text(this->dir_.path() / "in.csv", "id\n1\n2\n");
  r = this->run_pipeline(pipeline("tb", "append"));
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\s*a\s+error)"))) << r.out;
  EXPECT_NE(r.out.find("First (a): config: ducklake: a: table main.ta has 2 columns but the input has 1"), std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n\s*b\s+skipped - nothing was committed: publish group 'g' failed at First \(a\))")))
      << r.out;
  EXPECT_FALSE(std::regex_search(r.out, ok_line)) << r.out;
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_snapshot"), "3\n");
  EXPECT_EQ(this->read(R"("tableName": "tb")"), "id\n1\n2\n");
}

// The format's DDL (DuckLake 1.0), as a hand-made catalog is created with the host's client.
constexpr const char* kLakeDdl = R"(
CREATE TABLE ducklake_metadata ("key" VARCHAR NOT NULL, "value" VARCHAR NOT NULL, "scope" VARCHAR, scope_id BIGINT);
CREATE TABLE ducklake_snapshot (snapshot_id BIGINT PRIMARY KEY, snapshot_time TIMESTAMP WITH TIME ZONE, schema_version BIGINT, next_catalog_id BIGINT, next_file_id BIGINT);
CREATE TABLE ducklake_snapshot_changes (snapshot_id BIGINT PRIMARY KEY, changes_made VARCHAR, author VARCHAR, commit_message VARCHAR, commit_extra_info VARCHAR);
CREATE TABLE ducklake_schema (schema_id BIGINT PRIMARY KEY, schema_uuid UUID, begin_snapshot BIGINT, end_snapshot BIGINT, schema_name VARCHAR, path VARCHAR, path_is_relative BOOLEAN);
CREATE TABLE ducklake_table (table_id BIGINT, table_uuid UUID, begin_snapshot BIGINT, end_snapshot BIGINT, schema_id BIGINT, table_name VARCHAR, path VARCHAR, path_is_relative BOOLEAN);
CREATE TABLE ducklake_column (column_id BIGINT, begin_snapshot BIGINT, end_snapshot BIGINT, table_id BIGINT, column_order BIGINT, column_name VARCHAR, column_type VARCHAR, initial_default VARCHAR, default_value VARCHAR, nulls_allowed BOOLEAN, parent_column BIGINT, default_value_type VARCHAR, default_value_dialect VARCHAR);
CREATE TABLE ducklake_data_file (data_file_id BIGINT PRIMARY KEY, table_id BIGINT, begin_snapshot BIGINT, end_snapshot BIGINT, file_order BIGINT, path VARCHAR, path_is_relative BOOLEAN, file_format VARCHAR, record_count BIGINT, file_size_bytes BIGINT, footer_size BIGINT, row_id_start BIGINT, partition_id BIGINT, encryption_key VARCHAR, mapping_id BIGINT, partial_max BIGINT);
CREATE TABLE ducklake_delete_file (delete_file_id BIGINT PRIMARY KEY, table_id BIGINT, begin_snapshot BIGINT, end_snapshot BIGINT, data_file_id BIGINT, path VARCHAR, path_is_relative BOOLEAN, format VARCHAR, delete_count BIGINT, file_size_bytes BIGINT, footer_size BIGINT, encryption_key VARCHAR, partial_max BIGINT);
CREATE TABLE ducklake_table_stats (table_id BIGINT, record_count BIGINT, next_row_id BIGINT, file_size_bytes BIGINT);
CREATE TABLE ducklake_inlined_data_tables (table_id BIGINT, table_name VARCHAR, schema_version BIGINT);
)";

// A table whose schema changed: snapshot 1 made it with id, name and old (3 rows in one file);
// snapshot 2 renamed name to label, dropped old, added score with 7 as its initial default,
// added a file of one row and deleted the second row of the first file. The first file's path
// is relative to the table's folder, the second's absolute.
template <class H>
void LakeLayerRun<H>::make_evolved_table() {
  LakeLayerRun<H>& t = *this;
  const std::string root = t.data_root();
  fs::create_directories(fs::path(root) / "main" / "t");
  const std::string f1 = root + "main/t/f1.parquet", f2 = root + "main/t/f2.parquet", d1 = root + "main/t/f1-del.parquet";
  t.duckdb(fmt::format("COPY (SELECT * FROM (VALUES (1::BIGINT, 'a', 10), (2, 'b', 20), (3, 'c', 30)) v(id, name, old)) TO '{}' "
                       "(FORMAT parquet, FIELD_IDS {{id: 1, name: 2, old: 3}}); "
                       "COPY (SELECT 4::BIGINT AS id, 'd' AS label, 40 AS score) TO '{}' (FORMAT parquet, FIELD_IDS {{id: 1, "
                       "label: 2, score: 4}}); "
                       "COPY (SELECT '{}' AS file_path, 1::BIGINT AS pos) TO '{}' (FORMAT parquet);",
                       f1, f2, f1, d1));
  t.exec(std::string(kLakeDdl) + fmt::format(R"(
INSERT INTO ducklake_metadata VALUES ('version', '1.0', NULL, NULL), ('data_path', '{0}', NULL, NULL);
INSERT INTO ducklake_snapshot VALUES (0, '2025-01-01 00:00:00+00', 0, 1, 0), (1, '2025-01-02 00:00:00+00', 1, 2, 1), (2, '2025-01-03 00:00:00+00', 2, 2, 3);
INSERT INTO ducklake_snapshot_changes VALUES (0, 'created_schema:"main"', NULL, NULL, NULL), (1, 'created_table:"main"."t",inserted_into_table:1', NULL, NULL, NULL), (2, 'altered_table:1,inserted_into_table:1,deleted_from_table:1', NULL, NULL, NULL);
INSERT INTO ducklake_schema VALUES (0, '00000000-0000-4000-8000-000000000000', 0, NULL, 'main', 'main/', true);
INSERT INTO ducklake_table VALUES (1, '00000000-0000-4000-8000-000000000001', 1, NULL, 0, 't', 't/', true);
INSERT INTO ducklake_column VALUES
  (1, 1, NULL, 1, 0, 'id', 'int64', NULL, NULL, true, NULL, NULL, NULL),
  (2, 1, 2, 1, 1, 'name', 'varchar', NULL, NULL, true, NULL, NULL, NULL),
  (2, 2, NULL, 1, 1, 'label', 'varchar', NULL, NULL, true, NULL, NULL, NULL),
  (3, 1, 2, 1, 2, 'old', 'int32', NULL, NULL, true, NULL, NULL, NULL),
  (4, 2, NULL, 1, 3, 'score', 'int32', '7', '7', true, NULL, NULL, NULL);
INSERT INTO ducklake_data_file VALUES
  (0, 1, 1, NULL, 0, 'f1.parquet', true, 'parquet', 3, 0, 0, 0, NULL, NULL, NULL, NULL),
  (2, 1, 2, NULL, 1, '{1}', false, 'parquet', 1, 0, 0, 3, NULL, NULL, NULL, NULL);
INSERT INTO ducklake_delete_file VALUES (1, 1, 2, NULL, 0, 'f1-del.parquet', true, 'parquet', 1, 0, 0, NULL, NULL);
INSERT INTO ducklake_table_stats VALUES (1, 3, 4, 0);
)",
                                            root, f2));
}

TYPED_TEST(LakeLayerRun, ReadsAHandMadeCatalogByFieldIdsAtEachSnapshot) {
  this->make_evolved_table();
  if (this->HasFatalFailure()) return;
  // Now: the renamed column under its new name, the dropped one gone, the added one at its
  // initial default where a file lacks it, the deleted row left out.
  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,label,score\n1,a,7\n3,c,7\n4,d,40\n");
  EXPECT_EQ(this->read(R"("tableName": "t", "asOfVersion": 1)"), "id,name,old\n1,a,10\n2,b,20\n3,c,30\n");
  EXPECT_EQ(this->read(R"("tableName": "t", "asOfTimestamp": "2025-01-02 12:00:00")"), "id,name,old\n1,a,10\n2,b,20\n3,c,30\n");
  ProcResult r = this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "t", "asOfVersion": 9}})", this->lake_props()),
                           "snk.csv", R"({"path": "out.csv"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("the catalog has no snapshot 9"), std::string::npos) << r.out << r.err;
  r = this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "missing"}})", this->lake_props()), "snk.csv",
                R"({"path": "out.csv"})");
  EXPECT_NE(r.out.find("there is no table main.missing at snapshot 2"), std::string::npos) << r.out << r.err;
  // The layer writes its own format only.
  this->exec("UPDATE ducklake_metadata SET \"value\" = '0.9' WHERE \"key\" = 'version'");
  r = this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "t"}})", this->lake_props()), "snk.csv", R"({"path": "out.csv"})");
  EXPECT_NE(r.out.find("the catalog is DuckLake 0.9, which this layer does not read"), std::string::npos) << r.out << r.err;
}

// An append reads the table's live partition fields and column statistics with the catalog on
// every host (in the one visit of a catalog file, in statements of their own elsewhere): the
// statistics merge with the new rows', and a table with a live partition field is refused by
// name, as is one whose field ended does not.
TYPED_TEST(LakeLayerRun, AnAppendReadsTheTablesPartitionsAndStatisticsOnEveryHost) {
  ASSERT_EQ(this->write("id,name\n5,e\n", "t", R"("mode": "append")").code, 0);
  ASSERT_EQ(this->write("id,name\n2,b\n", "t", R"("mode": "append")").code, 0);
  EXPECT_EQ(this->q("SELECT column_id, min_value, max_value FROM ducklake_table_column_stats ORDER BY 1"),
            "1|2|5\n2|b|e\n");
  this->exec("INSERT INTO ducklake_partition_info VALUES (7, 1, 1, 2)");
  ASSERT_EQ(this->write("id,name\n9,z\n", "t", R"("mode": "append")").code, 0);
  this->exec("INSERT INTO ducklake_partition_info VALUES (8, 1, 3, NULL)");
  const ProcResult r = this->write("id,name\n1,a\n", "t", R"("mode": "append")");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("the table main.t is partitioned"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(testing_lake::lake_sorted_csv(this->read(R"("tableName": "t")")), "id,name\n2,b\n5,e\n9,z\n");
}

// A catalog without the table of snapshot changes (the one table a read asks only the columns of)
// is read all the same, at every snapshot: the one visit that reads a table's rows fails on it
// and the read asks again as a whole catalog's load does.
TYPED_TEST(LakeLayerRun, ReadsACatalogWithoutItsSnapshotChangesTable) {
  this->make_evolved_table();
  if (this->HasFatalFailure()) return;
  this->exec("DROP TABLE ducklake_snapshot_changes");
  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,label,score\n1,a,7\n3,c,7\n4,d,40\n");
  EXPECT_EQ(this->read(R"("tableName": "t", "asOfVersion": 1)"), "id,name,old\n1,a,10\n2,b,20\n3,c,30\n");
}

// Time travel reads a whole table: a query, whose tables are read as they are now, that names a
// snapshot too is refused by the compile, before anything is read, rather than read at another
// snapshot than it asks for.
using LakeTimeTravelRun = LakeLayerRun<testing_lake::DuckDbHost>;

TEST_F(LakeTimeTravelRun, AQueryThatNamesASnapshotIsRefusedBeforeAnythingIsRead) {
  ASSERT_EQ(this->write("id\n1\n", "t", R"("mode": "append")").code, 0);
  ASSERT_EQ(this->write("id\n2\n", "t", R"("mode": "append")").code, 0);
  struct Case {
    const char* props;
    const char* refused;  // the setting the refusal names; null when the read runs
  };
  for (const Case& c : {Case{R"("sql": "SELECT * FROM sorbel_src.t", "asOfVersion": 1)", "asOfVersion"},
                        Case{R"("sql": "SELECT * FROM sorbel_src.t", "asOfVersion": " 1 ")", "asOfVersion"},
                        Case{R"("query": "SELECT * FROM sorbel_src.t", "asOfTimestamp": "2025-01-02 00:00:00")", "asOfTimestamp"},
                        Case{R"("sql": "SELECT * FROM sorbel_src.t", "asOfVersion": " ", "asOfTimestamp": "")", nullptr}}) {
    std::error_code ec;
    fs::remove(this->dir_.path() / "out.csv", ec);
    ProcResult r = this->run("src.ducklake", fmt::format(R"({{{}, {}}})", this->lake_props(), c.props), "snk.csv",
                             R"({"path": "out.csv"})");
    if (!c.refused) {
      EXPECT_EQ(r.code, 0) << c.props << "\n" << r.out << r.err;
      EXPECT_EQ(testing_lake::lake_sorted_csv(read_text(this->dir_.path() / "out.csv")), "id\n1\n2\n") << c.props;
      continue;
    }
    EXPECT_NE(r.code, 0) << c.props << "\n" << r.out;
    EXPECT_NE((r.out + r.err).find(fmt::format("{} reads a whole table at a snapshot, and this node reads a SQL query",
                                               c.refused)),
              std::string::npos)
        << c.props << "\n" << r.out << r.err;
    EXPECT_FALSE(fs::exists(this->dir_.path() / "out.csv")) << c.props;
  }
}

class LakeCatalogPaths : public testing_layer::LayerRunTest<testing_layer::LayerPeer::Sqlite> {};

// A prefixed path names a catalog: the run makes the catalog's folder, never one named after the
// prefix; a catalog only the extension opens is refused before anything is made.
TEST_F(LakeCatalogPaths, APrefixedPathNamesACatalogNotAFolder) {
  write_text(dir_.path() / "in.csv", "id\n1\n");
  ProcResult r = run("src.csv", R"({"path": "in.csv"})", "snk.ducklake",
                     R"({"path": "sqlite:sub/meta.sqlite", "tableName": "t"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "sub" / "meta.sqlite"));
  EXPECT_FALSE(fs::exists(dir_.path() / "sqlite:sub"));
  EXPECT_TRUE(fs::exists(dir_.path() / "sub" / "meta.sqlite.files" / "main" / "t"));

  r = run("src.csv", R"({"path": "in.csv"})", "snk.ducklake", R"({"path": "mysql:db=lake host=x/y", "tableName": "t"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("a catalog on 'mysql:' is opened only by DuckDB's ducklake extension"), std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "mysql:db=lake host=x"));
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// An append widens the table's statistics with its file's by value in the column's type (10
// above 9, which a comparison of texts would not give), a column all NULL in the new file keeps
// its bounds.
TYPED_TEST(LakeLayerRun, AppendsWidenTheTableStatisticsByValue) {
  ASSERT_EQ(this->write("id,name,day\n9,b,2024-01-09\n", "t", R"("mode": "append")").code, 0);
  ASSERT_EQ(this->write("id,name,day\n10,,2023-12-31\n100,,2024-02-01\n", "t", R"("mode": "append")").code, 0);
  ASSERT_EQ(this->write("id,name,day\n-3,a,2024-01-10\n", "t", R"("mode": "append")").code, 0);
  EXPECT_EQ(this->q("SELECT column_id, min_value, max_value, CASE WHEN contains_null THEN 'null' ELSE '-' END FROM "
                    "ducklake_table_column_stats ORDER BY 1"),
            "1|-3|100|-\n2|a|b|null\n3|2023-12-31|2024-02-01|-\n");
  EXPECT_EQ(this->q("SELECT record_count, next_row_id FROM ducklake_table_stats"), "4|4\n");
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// Stands in for DuckDB: each call's script is kept in `dir` as visit.{pid} before the real DuckDB
// runs it.
fs::path lake_visit_keeping_duckdb(const fs::path& dir) {
  const fs::path program = dir / "visit-keeping-duckdb";
  write_text(program, "#!/bin/sh\n"
                      "script='" + dir.string() + "/visit.'$$\n"
                      "cat > \"$script\"\n"
                      "exec '" + duckdb_bin().string() + "' \"$@\" < \"$script\"\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// What the kept scripts show, each removed: how many attach the catalog (the layer asks a catalog
// in a DuckDB file on ":memory:"), and whether any sorts the table's rows by file and position.
struct LakeVisits {
  int catalog = 0;
  bool sorted = false;
};
LakeVisits lake_catalog_visits(const fs::path& dir) {
  LakeVisits out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.path().filename().string().starts_with("visit.")) continue;
    const std::string script = read_text(e.path());
    out.catalog += script.find("AS sorbel_lake_catalog") != std::string::npos;
    out.sorted = out.sorted || script.find("ORDER BY t.__o") != std::string::npos;
    fs::remove(e.path());
  }
  return out;
}

// A read of a table in a DuckDB catalog file asks the catalog in one DuckDB process: its files,
// delete files, columns and counts with the catalog-wide part, as a view (one reader) and as a
// table read twice, which is landed unsorted; the rows, time travel and refusals stay as they
// were.
TYPED_TEST(LakeLayerRun, AReadAsksACatalogFileOnce) {
  if constexpr (TypeParam::kHost != testing_lake::LakeHost::DuckDb) GTEST_SKIP() << "one visit matters where a visit is a process";
  this->make_evolved_table();
  if (this->HasFatalFailure()) return;
  const fs::path keep = this->dir_.path() / "visits";
  fs::create_directories(keep);
  this->env_["SORBEL_DUCKDB_BIN"] = lake_visit_keeping_duckdb(keep).string();

  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,label,score\n1,a,7\n3,c,7\n4,d,40\n");
  EXPECT_EQ(lake_catalog_visits(keep).catalog, 1);
  EXPECT_EQ(this->read(R"("tableName": "t", "asOfVersion": 1)"), "id,name,old\n1,a,10\n2,b,20\n3,c,30\n");
  EXPECT_EQ(lake_catalog_visits(keep).catalog, 1);

  // Read by two sinks, the table is landed once in the run: still one visit, and its rows are
  // not sorted on the way.
  const std::string pipeline = fmt::format(R"({{"nodes": [
  {{"id": "src", "type": "source", "position": {{"x": 0, "y": 0}}, "data": {{"label": "In", "componentId": "src.ducklake", "properties": {{{}, "tableName": "t"}}}}}},
  {{"id": "a", "type": "sink", "position": {{"x": 0, "y": 0}}, "data": {{"label": "A", "componentId": "snk.csv", "properties": {{"path": "a.csv"}}}}}},
  {{"id": "b", "type": "sink", "position": {{"x": 0, "y": 0}}, "data": {{"label": "B", "componentId": "snk.csv", "properties": {{"path": "b.csv"}}}}}}],
 "edges": [{{"id": "e1", "source": "src", "target": "a", "sourceHandle": "main", "targetHandle": "main"}},
  {{"id": "e2", "source": "src", "target": "b", "sourceHandle": "main", "targetHandle": "main"}}]}})",
                                           this->lake_props());
  ProcResult r = this->run_pipeline(pipeline, "two.json");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(testing_lake::lake_sorted_csv(read_text(this->dir_.path() / "b.csv")), "id,label,score\n1,a,7\n3,c,7\n4,d,40\n");
  const LakeVisits landed = lake_catalog_visits(keep);
  EXPECT_EQ(landed.catalog, 1);
  EXPECT_FALSE(landed.sorted);

  // A missing table is still told by name.
  r = this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "missing"}})", this->lake_props()), "snk.csv",
                R"({"path": "out.csv"})");
  EXPECT_NE(r.out.find("there is no table main.missing at snapshot 2"), std::string::npos) << r.out << r.err;
}

// An append into a table of a DuckDB catalog file reads the catalog in one visit (the table's
// files, statistics and partitions with the names every row gives), then commits in one more. A
// data file a gone writer left that the names read with the catalog do not hold has the names
// asked again before it goes; the rows and statistics come out as before.
TYPED_TEST(LakeLayerRun, AnAppendAsksACatalogFileOnceBeforeItsCommit) {
  if constexpr (TypeParam::kHost != testing_lake::LakeHost::DuckDb) GTEST_SKIP() << "one visit matters where a visit is a process";
  ASSERT_EQ(this->write("id,name\n1,a\n", "t", R"("mode": "append")").code, 0);
  ASSERT_EQ(this->write("id,name\n5,e\n", "u", R"("mode": "append")").code, 0);
  const fs::path keep = this->dir_.path() / "visits";
  fs::create_directories(keep);
  this->env_["SORBEL_DUCKDB_BIN"] = lake_visit_keeping_duckdb(keep).string();

  ASSERT_EQ(this->write("id,name\n2,b\n", "t", R"("mode": "append")").code, 0);
  EXPECT_EQ(lake_catalog_visits(keep).catalog, 2);

  // A gone writer's file beside the table's files, named by no row of the catalog.
  fs::path folder;
  for (const auto& e : fs::recursive_directory_iterator(this->data_root()))
    if (e.is_regular_file() && e.path().extension() == ".parquet" && e.path().parent_path().filename() == "t")
      folder = e.path().parent_path();
  ASSERT_FALSE(folder.empty());
  const fs::path left =
      folder / fmt::format("ducklake-left-sorbel-{}-{}.parquet", this_host_tag(), testing_support::gone_process_id());
  write_text(left, "half a data file");
  ASSERT_EQ(this->write("id,name\n3,c\n", "t", R"("mode": "append")").code, 0);
  EXPECT_EQ(lake_catalog_visits(keep).catalog, 3);
  EXPECT_FALSE(fs::exists(left));

  EXPECT_EQ(this->read(R"("tableName": "t")"), "id,name\n1,a\n2,b\n3,c\n");
  EXPECT_EQ(this->read(R"("tableName": "u")"), "id,name\n5,e\n");
  (void)lake_catalog_visits(keep);
  EXPECT_EQ(this->q("SELECT table_id, column_id, min_value, max_value FROM ducklake_table_column_stats ORDER BY 1, 2"),
            "1|1|1|3\n1|2|a|c\n2|1|5|5\n2|2|e|e\n");
  EXPECT_EQ(this->q("SELECT table_id, record_count, next_row_id FROM ducklake_table_stats ORDER BY 1"), "1|3|3\n2|1|1\n");
}

// The catalog of a table read as a view is read while the run is set up, before its plan: a stop
// meanwhile still stops the run at once, and a catalog that cannot be read still fails the run
// on the source's node, as when it was read in its turn.
using LakeCatalogReadAhead = LakeLayerRun<testing_lake::DuckDbHost>;
TEST_F(LakeCatalogReadAhead, AStopOrAFailureOfTheCatalogReadBelongsToTheRunAndItsNode) {
  ASSERT_EQ(this->write("id,name\n1,a\n2,b\n", "t", R"("mode": "append")").code, 0);
  const std::string pipeline = testing_util::source_to_sink_pipeline(
      "src.ducklake", fmt::format(R"({{{}, "tableName": "t"}})", this->lake_props()), "snk.csv", R"({"path": "out.csv"})");
  write_text(this->dir_.path() / "ahead.json", pipeline);
  // Another duckdb holds the catalog file: the read waits for it (up to a minute) until stopped.
  const fs::path catalog = this->dir_.path() / "lake.ducklake";
  FILE* holder = ::popen(fmt::format("'{}' '{}' >/dev/null 2>&1", duckdb_bin().string(), catalog.string()).c_str(), "w");
  ASSERT_NE(holder, nullptr);
  const bool locked =
      wait_until([&] { return testing_locks::write_lock_held(catalog); }, std::chrono::seconds(20));
  if (locked) {
    BackgroundProgram run(runner_bin(), {"--pipeline", "ahead.json"}, this->dir_.path(), this->env_, this->dir_.path() / "run.out",
                          this->dir_.path() / "run.err");
    EXPECT_TRUE(run.started());
    // The run's log is opened once the run is recorded, while the catalog is still waited for.
    EXPECT_TRUE(wait_until([&] { return fs::exists(this->dir_.path() / "logs" / "ahead" / "runtime.log"); },
                           std::chrono::seconds(20)));
    EXPECT_TRUE(run.signal(SIGTERM));
    auto stopped = run.wait_for(std::chrono::seconds(20));
    EXPECT_TRUE(stopped) << "the stopped run waited for the catalog";
    if (stopped) {
      EXPECT_NE(stopped->code, 0) << stopped->out;
      EXPECT_NE(stopped->out.find("cancelled"), std::string::npos) << stopped->out << stopped->err;
    }
    EXPECT_FALSE(fs::exists(this->dir_.path() / "out.csv"));
  }
  ::pclose(holder);
  ASSERT_TRUE(locked) << "the holding duckdb never locked the catalog";

  // Not a catalog at all: the source's node fails, naming the file.
  write_text(catalog, "this is no database\n");
  ProcResult r = this->run_pipeline(pipeline, "ahead.json");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.out.find("src                  error"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("lake.ducklake"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace sorbel::e2e
