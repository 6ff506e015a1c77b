// What DuckDB may read for someone below admin: the workspace walked into the folders listed whole
// and the files listed one by one, protected entries left out wherever they sit; and the list
// file our duckdb program reads, with where a link leads deciding what it allows.

#include "engine/context/workspace/workspace_confinement.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

class WorkspaceConfinementWalk : public testing::Test {
 protected:
  void SetUp() override { ws_ = fs::canonical(dir_.path()); }
  void file(const std::string& relative) {
    fs::create_directories((ws_ / relative).parent_path());
    std::ofstream(ws_ / relative) << "x";
  }
  // The lists with the workspace's own path taken off, sorted.
  std::vector<std::string> relative(std::vector<std::string> paths) const {
    for (std::string& p : paths) p = fs::path(p).lexically_relative(ws_).generic_string();
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  testing_support::ScratchDir dir_;
  fs::path ws_;
};

TEST_F(WorkspaceConfinementWalk, ProtectedEntriesAreLeftOutWhereverTheySit) {
  for (const char* f : {".sorbel/keys/secret.key", ".sorbel/console.db", "logs/audit.ndjson", "runs/orders.json",
                        "state/orders/src.json", "secrets.env", "orders.csv", "pipelines/orders.json",
                        "data/2024/jan.csv", "data/2024/feb.csv", "data/raw/secrets.enc", "data/raw/a.csv", "data/feeds/f.csv",
                        "team/.sorbel/keys/team.key", "team/logs/run.log", "team/data/t.csv"})
    file(f);
  fs::create_symlink(".sorbel/keys/secret.key", ws_ / "key_link.csv");
  fs::create_symlink("../.sorbel", ws_ / "data" / "2024" / "settings_link");
  ::mkfifo((ws_ / "data" / "feeds" / "pipe").c_str(), 0600);

  auto confinement = confine_to_workspace(ws_, "needs the admin role; you have operator", false);
  EXPECT_EQ(confinement->refusal, "needs the admin role; you have operator");
  EXPECT_TRUE(confinement->files.writable.empty());
  // A clean folder whole (its links are judged where they lead, when read); a folder holding a
  // secrets file, a fifo or a workspace of its own only by its clean parts.
  EXPECT_EQ(relative(confinement->files.folders), (std::vector<std::string>{"data/2024", "pipelines", "team/data"}));
  EXPECT_EQ(relative(confinement->files.files), (std::vector<std::string>{"data/feeds/f.csv", "data/raw/a.csv", "orders.csv"}));
}

TEST_F(WorkspaceConfinementWalk, AWorkspaceWithNothingProtectedIsListedWhole) {
  file("orders.csv");
  file("data/a.csv");
  auto confinement = confine_to_workspace(ws_, "r", false);
  EXPECT_EQ(confinement->files.folders, (std::vector<std::string>{ws_.string()}));
  EXPECT_TRUE(confinement->files.files.empty());
}

TEST_F(WorkspaceConfinementWalk, TheListFileRoundTripsAndLinksAreJudgedByWhereTheyLead) {
  file(".sorbel/keys/secret.key");
  file("data/a.csv");
  fs::create_symlink("../.sorbel/keys/secret.key", ws_ / "data" / "k.csv");
  fs::create_symlink("a.csv", ws_ / "data" / "alias.csv");
  FileConfinement files = confine_to_workspace(ws_, "r", false)->files;
  files.writable = (ws_ / "private").string();
  files.files.push_back((ws_ / "odd\tname.csv").string());  // cannot stand on a line: left out
  fs::create_directories(files.writable);

  auto read = parse_file_confinement(file_confinement_text(files));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->folders, files.folders);
  EXPECT_EQ(read->files, std::vector<std::string>(files.files.begin(), files.files.end() - 1));
  EXPECT_EQ(read->writable, files.writable);

  struct Case {
    fs::path path;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{ws_ / "data" / "a.csv", true},
                                         {ws_ / "data" / "alias.csv", true},
                                         {ws_ / "data" / "k.csv", false},
                                         {ws_ / "data" / ".." / ".sorbel" / "keys" / "secret.key", false},
                                         {ws_ / "private" / ".." / "data" / "a.csv", true},
                                         {ws_ / "data" / "missing.csv", false},
                                         {"/etc/passwd", false}})
    EXPECT_EQ(file_confinement_allows(*read, c.path), c.allowed) << c.path;

  EXPECT_EQ(parse_file_confinement("writable\t/p\nfolder\t/a\nsomething\n").error(),
            "line 3 of the confinement file is not an entry");
  EXPECT_EQ(parse_file_confinement("folder\t/a\n").error(), "the confinement file names no private folder");
}

}  // namespace
}  // namespace sorbel
