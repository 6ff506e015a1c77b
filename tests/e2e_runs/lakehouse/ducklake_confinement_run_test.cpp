// A DuckLake catalog's rows are input: a catalog someone else wrote may place its data path, a
// table's folder or a file anywhere on the machine. Through the real runner on the engine's own
// layer, in each of the three catalog hosts, nothing the catalog names outside the folder the
// node names is read, written or deleted: not a data path outside the catalog's folder, not a
// file or folder a link inside the lake leads out to.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e_runs/lakehouse/ducklake_layer_support.h"

namespace sorbel::e2e {
namespace {

namespace fs = std::filesystem;
using testing_lake::LakeHost;
using testing_lake::LakeRun;

template <class H>
class LakeConfinementRun : public LakeRun<H> {
 protected:
  // Table t of two rows in one data file; that file's name.
  std::string write_table() {
    write_text(this->dir_.path() / "in.csv", "id\n1\n2\n");
    ProcResult r = this->run("src.csv", R"({"path": "in.csv"})", "snk.ducklake",
                             fmt::format(R"({{{}, "tableName": "t", "mode": "append"}})", this->lake_props()));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::string file = this->q("SELECT path FROM ducklake_data_file");
    if (!file.empty()) file.pop_back();
    return file;
  }
  // src.ducklake of t with the catalog members `lake` into out.csv.
  ProcResult read(const std::string& lake) {
    return this->run("src.ducklake", fmt::format(R"({{{}, "tableName": "t"}})", lake), "snk.csv", R"({"path": "out.csv"})");
  }
  ProcResult maintain(const std::string& lake, const std::string& extra) {
    return this->run("src.ducklake.maintain", fmt::format(R"({{{}, {}}})", lake, extra), "snk.csv", R"({"path": "out.csv"})");
  }
  // The node's catalog alone: no dataPath, so the catalog's own data path counts.
  std::string catalog_only() const { return fmt::format(R"("path": "{}")", this->catalog()); }
  std::string table_folder() const { return this->data_root() + "main/t/"; }
  static std::string both(const ProcResult& r) { return r.out + r.err; }

  TempDir elsewhere_;  // a folder outside the test's folder, which holds the catalog
};

TYPED_TEST_SUITE(LakeConfinementRun, testing_lake::LakeHosts, testing_lake::LakeHostNames);

// A catalog whose data path lies outside the folder of the catalog the node names: a read and a
// deleteOrphans refuse it and touch nothing there; a node that names that folder itself reads it.
TYPED_TEST(LakeConfinementRun, ADataPathOutsideTheFolderTheNodeNamesIsRefused) {
  const std::string file = this->write_table();
  ASSERT_FALSE(file.empty());
  const fs::path outside = this->elsewhere_.path();
  fs::copy(this->data_root(), outside, fs::copy_options::recursive);
  const fs::path victim = outside / "main" / "t" / "victim.parquet";
  fs::copy_file(outside / "main" / "t" / file, victim);
  this->exec(fmt::format(R"(UPDATE ducklake_metadata SET "value" = '{}/' WHERE "key" = 'data_path')", outside.string()));

  std::string refusal;
  if constexpr (TypeParam::kHost == LakeHost::Postgres)
    refusal = fmt::format("ducklake: the catalog of node {{}} in PostgreSQL keeps its data files in {}/, a folder the node does "
                          "not name: give the node that folder as its data path (dataPath)",
                          outside.string());
  else
    refusal = fmt::format("ducklake: the catalog {} of node {{}} names the data path {}/, outside the folder of the catalog {}/",
                          this->catalog().substr(this->catalog().find(':') + 1), outside.string(), this->dir_.path().string());

  ProcResult r = this->read(this->catalog_only());
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(this->both(r).find(fmt::format(fmt::runtime(refusal), "src")), std::string::npos) << this->both(r);
  EXPECT_FALSE(fs::exists(this->dir_.path() / "out.csv"));

  r = this->maintain(this->catalog_only(), R"("operation": "deleteOrphans", "cleanupAll": true)");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(this->both(r).find(fmt::format(fmt::runtime(refusal), "src") + "; nothing was deleted"), std::string::npos)
      << this->both(r);
  EXPECT_TRUE(fs::exists(victim));

  // The node may name the folder itself: then it is the node's lake.
  r = this->read(fmt::format(R"("path": "{}", "dataPath": "{}/")", this->catalog(), outside.string()));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(this->dir_.path() / "out.csv"), "id\n1\n2\n");
}

// A link inside the lake that leads out takes nothing of the catalog's out with it: a data file
// reached through one is not read, a scheduled file through one is not deleted.
TYPED_TEST(LakeConfinementRun, AFileALinkInTheLakeLeadsOutToIsNotReadNorDeleted) {
  const std::string file = this->write_table();
  ASSERT_FALSE(file.empty());
  const fs::path outside = this->elsewhere_.path();
  fs::copy_file(fs::path(this->table_folder()) / file, outside / file);
  const fs::path victim = outside / "victim.parquet";
  fs::copy_file(outside / file, victim);
  fs::create_symlink(outside, fs::path(this->table_folder()) / "out");

  this->exec(fmt::format("UPDATE ducklake_data_file SET path = 'out/{}'", file));
  ProcResult r = this->read(this->lake_props());
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(this->both(r).find(fmt::format("ducklake: the table main.t of node src names the file out/{}, outside the table's "
                                           "folder {} (a symbolic link on its way leads out)",
                                           file, this->table_folder())),
            std::string::npos)
      << this->both(r);
  EXPECT_FALSE(fs::exists(this->dir_.path() / "out.csv"));
  this->exec(fmt::format("UPDATE ducklake_data_file SET path = '{}'", file));

  this->exec("INSERT INTO ducklake_files_scheduled_for_deletion (data_file_id, path, path_is_relative, schedule_start) VALUES "
             "(99, 'main/t/out/victim.parquet', true, '2000-01-01 00:00:00+00')");
  r = this->maintain(this->lake_props(), R"("operation": "cleanupFiles", "cleanupAll": true)");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(this->both(r).find(fmt::format("ducklake: the catalog of node src names the file scheduled for deletion "
                                           "main/t/out/victim.parquet, outside the lake's data folder {} (a symbolic link on "
                                           "its way leads out); nothing was deleted",
                                           this->data_root())),
            std::string::npos)
      << this->both(r);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_files_scheduled_for_deletion"), "1\n");
}

// A table's folder that is a link out of the lake: nothing is read from it, written to it or
// merged in it.
TYPED_TEST(LakeConfinementRun, ATableFolderThatLeadsOutIsNeitherReadNorWritten) {
  const std::string file = this->write_table();
  ASSERT_FALSE(file.empty());
  const fs::path moved = this->elsewhere_.path() / "t";
  fs::rename(this->table_folder(), moved);
  fs::create_symlink(moved, fs::path(this->data_root()) / "main" / "t");
  const std::string refusal = fmt::format("ducklake: the table main.t of node {{}} names the folder {}, outside the lake's data "
                                          "folder {} (a symbolic link on its way leads out)",
                                          this->table_folder(), this->data_root());
  auto files_there = [&] { return std::distance(fs::directory_iterator(moved), fs::directory_iterator()); };

  ProcResult r = this->read(this->lake_props());
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(this->both(r).find(fmt::format(fmt::runtime(refusal), "src")), std::string::npos) << this->both(r);

  write_text(this->dir_.path() / "in.csv", "id\n3\n");
  r = this->run("src.csv", R"({"path": "in.csv"})", "snk.ducklake",
                fmt::format(R"({{{}, "tableName": "t", "mode": "append"}})", this->lake_props()));
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(this->both(r).find(fmt::format(fmt::runtime(refusal), "out")), std::string::npos) << this->both(r);
  EXPECT_EQ(files_there(), 1);

  r = this->maintain(this->lake_props(), R"("operation": "compact")");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(this->both(r).find(fmt::format(fmt::runtime(refusal), "src")), std::string::npos) << this->both(r);
  EXPECT_EQ(files_there(), 1);
  EXPECT_EQ(this->q("SELECT count(*) FROM ducklake_snapshot"), "2\n");
}

}  // namespace
}  // namespace sorbel::e2e
