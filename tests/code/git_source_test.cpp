// The git source against Debian's git and repositories made here: the two modes, their row
// shapes, the revision and path arguments, and git's own failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/code/git_source.h"
#include "tests/code/code_test_support.h"
#include "tests/support/git_repo.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ExecutorRun;
using testing_support::GitRepo;

Json git_settings(const GitRepo& repo, const std::string& mode, std::uint64_t max_rows = 1000) {
  return Json{{"node_id", "g"},   {"repo", repo.path().string()}, {"mode", mode},
              {"revision", "HEAD"}, {"path_filter", nullptr},      {"max_rows", max_rows}};
}

// Five files in two folders, two commits, the second with a tab in its subject, and a
// submodule entry (a gitlink) that has no size.
class GitSource : public testing::Test {
 protected:
  void SetUp() override {
    repo_.write("a.txt", "a\n");
    repo_.write("b.txt", "bb\n");
    repo_.commit("first");
    repo_.write("src/c.txt", "ccc\n");
    repo_.write("src/d.txt", "dddd\n");
    repo_.write("z.txt", "z\n");
    // A submodule as git records it: a gitlink entry in the tree, with no folder checked out.
    repo_.git({"add", "-A"});
    repo_.git({"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",lib"});
    repo_.git({"-c", "user.name=Sorbel Test", "-c", "user.email=test@sorbel.invalid", "commit", "-q", "-m",
               "second\twith a tab\tand more"});
  }
  GitRepo repo_;
  ExecutorRun run_;
};

TEST_F(GitSource, LogRowsKeepATabInTheSubject) {
  auto r = run_.call("run_git_source", git_settings(repo_, "log"), "g");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "git (log): materialized 2 row(s) into g");
  Json rows = run_.rows("SELECT subject, author_name, author_email, length(hash) AS h, "
                        "starts_with(hash, short_hash) AS short_ok, date IS NOT NULL AS iso FROM g");
  EXPECT_EQ(rows, Json::parse(R"([
    {"subject":"second\twith a tab\tand more","author_name":"Sorbel Test","author_email":"test@sorbel.invalid","h":40,"short_ok":true,"iso":true},
    {"subject":"first","author_name":"Sorbel Test","author_email":"test@sorbel.invalid","h":40,"short_ok":true,"iso":true}])"))
      << rows.dump();
}

TEST_F(GitSource, FilesRowsShowASubmoduleWithoutSizeAndStopAtTheLimit) {
  ASSERT_TRUE(run_.call("run_git_source", git_settings(repo_, "files"), "g"));
  EXPECT_EQ(run_.rows("SELECT path, type, size, mode FROM g"), Json::parse(R"([
    {"path":"a.txt","type":"blob","size":2,"mode":"100644"},
    {"path":"b.txt","type":"blob","size":3,"mode":"100644"},
    {"path":"lib","type":"commit","size":null,"mode":"160000"},
    {"path":"src/c.txt","type":"blob","size":4,"mode":"100644"},
    {"path":"src/d.txt","type":"blob","size":5,"mode":"100644"},
    {"path":"z.txt","type":"blob","size":2,"mode":"100644"}])"));

  auto limited = run_.call("run_git_source", git_settings(repo_, "files", 2), "g");
  ASSERT_TRUE(limited);
  EXPECT_EQ(*limited, "git (files): materialized 2 row(s) into g");
  EXPECT_EQ(run_.rows("SELECT path FROM g"), Json::parse(R"([{"path":"a.txt"},{"path":"b.txt"}])"));
}

TEST_F(GitSource, PathFilterAndRevisionAreArgumentsNotOptions) {
  Json filtered = git_settings(repo_, "files");
  filtered["path_filter"] = "src/";
  ASSERT_TRUE(run_.call("run_git_source", filtered, "g"));
  EXPECT_EQ(run_.rows("SELECT path FROM g"), Json::parse(R"([{"path":"src/c.txt"},{"path":"src/d.txt"}])"));
  filtered["mode"] = "log";
  ASSERT_TRUE(run_.call("run_git_source", filtered, "g"));
  EXPECT_EQ(run_.rows("SELECT subject FROM g"), Json::parse(R"([{"subject":"second\twith a tab\tand more"}])"));

  filtered["path_filter"] = "nothing-here/";
  auto empty = run_.call("run_git_source", filtered, "g");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "git (log): materialized 0 row(s) into g");
  EXPECT_EQ(run_.rows("SELECT count(*) AS n, count(subject) AS s FROM g"), Json::parse(R"([{"n":0,"s":0}])"));

  // A revision that looks like an option stays a revision: git refuses it and writes nothing.
  const fs::path written = run_.scratch().path() / "written";
  Json dashed = git_settings(repo_, "log");
  dashed["revision"] = "--output=" + written.string();
  auto r = run_.call("run_git_source", dashed, "g");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(r.error().message().starts_with("git log exited exit code: 128: fatal: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(written));
}

TEST_F(GitSource, FailuresNameTheirCause) {
  Json missing_rev = git_settings(repo_, "files");
  missing_rev["revision"] = "no-such-branch";
  auto r = run_.call("run_git_source", missing_rev, "g");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git ls-tree exited exit code: 128: fatal: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("no-such-branch"), std::string::npos);

  auto capital = run_.call("run_git_source", git_settings(repo_, "Log"), "g");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().kind(), ErrorKind::Config);
  EXPECT_EQ(capital.error().message(), "src.git: mode 'Log' not supported (use 'log' or 'files')");
  EXPECT_TRUE(run_.table("g").is_string()) << "nothing landed";
}

// The source reads the repository of the folder it names, which is what its stage declares:
// a folder inside a clone (a workspace's "pipelines" inside the workspace's own repository) is
// not a way to the repository above it, however the folder is written.
TEST_F(GitSource, AFolderInsideACloneIsNotItsRepository) {
  for (const std::string& folder : {repo_.path().string() + "/src", repo_.path().string() + "/src/",
                                    repo_.path().string() + "/src/."}) {
    SCOPED_TRACE(folder);
    Json inside = git_settings(repo_, "log");
    inside["repo"] = folder;
    auto r = run_.call("run_git_source", inside, "g");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not a git repository"), std::string::npos) << r.error().message();
  }
  // The clone's own folder, written with a trailing "/", still reads.
  Json root = git_settings(repo_, "log");
  root["repo"] = repo_.path().string() + "/";
  auto r = run_.call("run_git_source", root, "g");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "git (log): materialized 2 row(s) into g");
}

TEST(GitRows, MalformedRecordsAreSkipped) {
  using namespace std::string_literals;
  auto log = git_log_rows("a\tb\tc\td\te\n"s + '\0' + "h\ts\tn\tm\td\tsub\tject"s + '\0' + '\0');
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]->at("subject"), "sub\tject");
  auto tree = git_tree_rows("100644 blob abc +12\tx"s + '\0' + "100644 blob abc\ty"s + '\0' +
                                "100644 blob abc 1x\tno tab"s + '\0' + "100644 blob abc 7"s,
                            10);
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0]->at("size"), 12);
  EXPECT_TRUE(tree[1]->at("size").is_null());
  EXPECT_EQ(tree[2]->at("path"), "");
}

}  // namespace
}  // namespace sorbel
