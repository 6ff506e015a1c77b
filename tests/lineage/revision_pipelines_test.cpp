// Reading a workspace's pipelines at a git revision, in real throwaway repositories: the
// scan's filters, workspaces below the repository's top, git's failures, and revisions that
// git would take for options.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/lineage/git_workspace.h"
#include "engine/lineage/revision_pipelines.h"
#include "tests/support/git_repo.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_support::GitRepo;

constexpr const char* kRevPipeline = R"({"name": "p", "nodes": []})";

std::vector<std::string> rev_ids(const std::vector<NamedPipelineDoc>& docs) {
  std::vector<std::string> ids;
  for (const NamedPipelineDoc& d : docs) ids.push_back(d.id);
  return ids;
}

TEST(RevisionPipelines, KeepsWhatTheScanKeepsAsItWasAtTheRevision) {
  GitRepo repo;
  repo.write("pipelines/a.json", "\xEF\xBB\xBF" + std::string(kRevPipeline));
  repo.write("pipelines/Upper.JSON", kRevPipeline);
  repo.write("pipelines/owners.json", kRevPipeline);
  repo.write("runs/history.json", kRevPipeline);
  repo.write("deep/logs/x.json", kRevPipeline);
  repo.write("pipelines/not_a_pipeline.json", R"({"nodes": {}})");
  repo.write("pipelines/broken.json", "{");
  repo.write("z.json", kRevPipeline);
  repo.commit("first");
  // Broken in the working tree, whole at the revision: the revision's copy is what is read.
  repo.write("pipelines/a.json", "{ not json");
  repo.remove("z.json");

  auto docs = list_pipelines_at_revision(repo.path(), "HEAD");
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(rev_ids(*docs), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ((*docs->front().doc)["name"], "p");
}

TEST(RevisionPipelines, AWorkspaceBelowTheTopSeesOnlyItsOwnFiles) {
  GitRepo repo;
  repo.write("other/o.json", kRevPipeline);
  repo.write("ws/pipelines/w.json", kRevPipeline);
  repo.commit("first");
  auto docs = list_pipelines_at_revision(repo.path() / "ws", "main");
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(rev_ids(*docs), std::vector<std::string>{"w"});

  // The revision before the folder existed is empty, not an error.
  GitRepo fresh;
  fresh.commit("empty");
  fresh.write("pipelines/later.json", kRevPipeline);
  fresh.commit("later");
  auto before = list_pipelines_at_revision(fresh.path(), "HEAD~1");
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(before->empty());
}

TEST(RevisionPipelines, GitFailuresAreNamed) {
  GitRepo repo;
  repo.commit("first");
  auto typo = list_pipelines_at_revision(repo.path(), "mian");
  ASSERT_FALSE(typo);
  EXPECT_TRUE(typo.error().starts_with("git ls-tree: ")) << typo.error();
  EXPECT_NE(typo.error().find("mian"), std::string::npos) << typo.error();

  testing_util::ScopedEnv no_path("PATH", "/nonexistent");
  auto no_git = list_pipelines_at_revision(repo.path(), "HEAD");
  ASSERT_FALSE(no_git);
  EXPECT_TRUE(no_git.error().starts_with("git: ")) << no_git.error();
  EXPECT_TRUE(no_git.error().ends_with(". A revision can only be read from a git workspace."))
      << no_git.error();
}

// git reads an argument beginning with "-" as an option: `git diff --output=<file>` writes a
// file. Such a revision is refused before git is started at all.
TEST(RevisionPipelines, ARevisionThatLooksLikeAnOptionIsRefusedBeforeGitRuns) {
  GitRepo repo;
  repo.commit("first");
  const std::string target = (repo.path() / "written").string();
  {
    testing_util::ScopedEnv no_path("PATH", "/nonexistent");
    auto refused = list_pipelines_at_revision(repo.path(), "--output=" + target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the revision \"--output=" + target +
                  "\" begins with \"-\", which git would read as an option; name a branch, tag "
                  "or commit");
    EXPECT_FALSE(read_file_at_revision(repo.path(), "-p", "x.json"));
  }
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(RevisionPipelines, FilesAtARevisionOrInTheWorkingTree) {
  GitRepo repo;
  repo.write("contexts/dev.json", "old");
  repo.commit("first");
  repo.write("contexts/dev.json", "new");
  EXPECT_EQ(read_file_at_revision(repo.path(), "HEAD", "contexts/dev.json"), "old");
  EXPECT_EQ(read_file_at_revision(repo.path(), "", "contexts/dev.json"), "new");
  EXPECT_FALSE(read_file_at_revision(repo.path(), "HEAD", "contexts/absent.json"));
  EXPECT_FALSE(read_file_at_revision(repo.path(), "", "contexts/absent.json"));
}

TEST(RevisionPipelines, IdSetsAreSortedWithoutRepeats) {
  EXPECT_EQ(asset_id_set({{"b", "file", {}}, {"a", "file", {}}, {"b", "table", {}}}),
            (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(pipeline_id_set({{"x", "x", 1}, {"x", "y", 2}}), std::set<std::string>{"x"});
}

}  // namespace
}  // namespace sorbel
