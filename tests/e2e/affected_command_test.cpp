// `affected` as a CI gate runs it: the real runner in throwaway git repositories, comparing a
// committed revision with the working tree (or with another revision), every text and exit
// code.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/git_repo.h"

namespace sorbel::e2e {
namespace {

using testing_support::GitRepo;

// A pipeline of the nodes given as JSON texts.
std::string aff_doc(const std::vector<std::string>& nodes) {
  std::string out = R"({"nodes": [)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? ", " : "") + nodes[i];
  return out + "]}";
}

std::string aff_node(const std::string& id, const std::string& component,
                     const std::string& properties, int x = 0) {
  return R"({"id": ")" + id + R"(", "position": {"x": )" + std::to_string(x) +
         R"(, "y": 0}, "data": {"label": ")" + id + R"(", "componentId": ")" + component +
         R"(", "properties": )" + properties + "}}";
}

// load writes /lake/staged.parquet; report reads it and filters by region.
void aff_seed(const GitRepo& repo) {
  repo.write("pipelines/load.json",
             aff_doc({aff_node("in", "src.csv", R"({"path": "in.csv"})"),
                      aff_node("out", "snk.parquet", R"({"path": "/lake/staged.parquet"})")}));
  repo.write("pipelines/report.json",
             aff_doc({aff_node("in", "src.parquet", R"({"path": "/lake/staged.parquet"})"),
                      aff_node("eu", "xf.filter", R"({"predicate": "region = 'EU'"})")}));
  repo.write("pipelines/regional.json",
             aff_doc({aff_node("f", "xf.filter", R"({"predicate": "regional > 0"})")}));
  repo.write("contexts/dev.json",
             R"({"variables": [{"key": "region", "value": "EU"}, {"key": "other", "value": 1}]})");
  repo.write("plans.json", R"({"plans": []})");
  repo.commit("seed");
}

ProcResult aff_run(const GitRepo& repo, std::vector<std::string> extra) {
  std::vector<std::string> args{"affected"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_runner(args, repo.path());
}

const std::string kNothing =
    "affected against HEAD (head: working tree)\n\n  nothing\n\n0 selected, 0 deleted, 0 "
    "unresolved\n";

TEST(AffectedCommand, NothingChangedAndAMovedNodeSelectNothing) {
  GitRepo repo;
  aff_seed(repo);
  auto r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kNothing);
  EXPECT_EQ(r.err, "");

  repo.write("pipelines/load.json",
             aff_doc({aff_node("in", "src.csv", R"({"path": "in.csv"})", 350),
                      aff_node("out", "snk.parquet", R"({"path": "/lake/staged.parquet"})", 90)}));
  r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kNothing);

  r = aff_run(repo, {"--base", "HEAD", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"schemaVersion\": 1,\n  \"base\": \"HEAD\",\n  \"head\": \"working tree\",\n"
            "  \"selected\": [],\n  \"removed\": [],\n  \"order\": [],\n  \"cycles\": [],\n"
            "  \"uncertain\": [],\n  \"unclassified\": []\n}\n");
}

TEST(AffectedCommand, AChangedWriterSelectsItsReaders) {
  GitRepo repo;
  aff_seed(repo);
  repo.write("pipelines/load.json",
             aff_doc({aff_node("in", "src.csv", R"({"path": "in2.csv"})"),
                      aff_node("out", "snk.parquet", R"({"path": "/lake/staged.parquet"})")}));
  auto r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "affected against HEAD (head: working tree)\n\n"
            "  load                         changed\n"
            "  report                       load -> /lake/staged.parquet -> report\n"
            "\nrun order: load, report\n"
            "\n2 selected, 0 deleted, 0 unresolved\n");
}

TEST(AffectedCommand, AChangedChildComesBeforeTheParentThatRunsIt) {
  GitRepo repo;
  repo.write("pipelines/a_parent.json",
             aff_doc({aff_node("run", "ctl.runpipeline",
                               R"({"pipelineRef": "pipelines/sub/z_child.json"})")}));
  repo.write("pipelines/sub/z_child.json",
             aff_doc({aff_node("f", "xf.filter", R"({"predicate": "1 = 1"})")}));
  repo.commit("seed");
  repo.write("pipelines/sub/z_child.json",
             aff_doc({aff_node("f", "xf.filter", R"({"predicate": "2 = 2"})")}));
  auto r = aff_run(repo, {"--base", "main"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "affected against main (head: working tree)\n\n"
            "  a_parent                     z_child -> a_parent (at run)\n"
            "  z_child                      changed\n"
            "\nrun order: z_child, a_parent\n"
            "\n2 selected, 0 deleted, 0 unresolved\n");
}

TEST(AffectedCommand, PlansJsonSelectsEveryPipelineWithANullKey) {
  GitRepo repo;
  aff_seed(repo);
  repo.write("plans.json", R"({"plans": [{"id": "nightly"}]})");
  auto r = aff_run(repo, {"--base", "HEAD", "--format", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(doc["selected"].size(), 3u);
  for (const auto& s : doc["selected"]) {
    EXPECT_EQ(s["reasons"][0].dump(), R"({"kind":"shared","input":"plans.json","key":null})");
    EXPECT_EQ(s["uncertain"], false);
  }
  // A pipeline selected for the shared input still passes the change on to its readers.
  EXPECT_EQ(doc["selected"][2]["pipeline"], "report");
  EXPECT_EQ(doc["selected"][2]["reasons"][1].dump(),
            R"({"kind":"downstream","path":["load","/lake/staged.parquet","report"]})");
  EXPECT_EQ(doc["unclassified"].dump(), "[]");

  r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_NE(r.out.find("  load                         plans.json changed\n"),
            std::string::npos)
      << r.out;
}

TEST(AffectedCommand, AContextKeySelectsThePipelinesThatNameItAsAWord) {
  GitRepo repo;
  aff_seed(repo);
  repo.write("contexts/dev.json",
             R"({"variables": [{"key": "region", "value": "US"}, {"key": "other", "value": 1}]})");
  auto r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "affected against HEAD (head: working tree)\n\n"
            "  report                       contexts/dev.json: region changed\n"
            "\nrun order: report\n"
            "\n1 selected, 0 deleted, 0 unresolved\n");

  // Reformatted, same values: no variable changed, so the file is just an unmodelled change.
  repo.write("contexts/dev.json",
             "{\n  \"variables\": [\n    {\"value\": \"EU\", \"key\": \"region\"},\n"
             "    {\"key\": \"other\", \"value\": 1}\n  ]\n}\n");
  r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "affected against HEAD (head: working tree)\n\n  nothing\n"
            "\nchanged, and not modelled as an input to any pipeline:\n  contexts/dev.json\n"
            "\n0 selected, 0 deleted, 0 unresolved\n");
}

TEST(AffectedCommand, UntrackedAndDeletedPipelines) {
  GitRepo repo;
  aff_seed(repo);
  repo.write("pipelines/fresh.json", aff_doc({}));
  repo.write("NOTES.md", "untracked, and no pipeline's input");
  repo.remove("pipelines/regional.json");
  auto r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "affected against HEAD (head: working tree)\n\n"
            "  fresh                        added\n"
            "\ndeleted (cannot be run): regional\n"
            "\nrun order: fresh\n"
            "\nchanged, and not modelled as an input to any pipeline:\n  NOTES.md\n"
            "\n1 selected, 1 deleted, 0 unresolved\n");

  // Against a committed head, untracked files play no part.
  repo.commit("second");
  repo.write("pipelines/later.json", aff_doc({}));
  r = aff_run(repo, {"--base", "HEAD~1", "--head", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "affected against HEAD~1 (head: HEAD)\n\n"
            "  fresh                        added\n"
            "\ndeleted (cannot be run): regional\n"
            "\nrun order: fresh\n"
            "\nchanged, and not modelled as an input to any pipeline:\n  NOTES.md\n"
            "\n1 selected, 1 deleted, 0 unresolved\n");
}

// What the engine writes for itself while it runs (run locks, the receipt index, ledgers) is no
// change of anyone's making; a workspace setting in the same folder still is.
TEST(AffectedCommand, TheEnginesOwnRecordsAreNotChanges) {
  GitRepo repo;
  aff_seed(repo);
  repo.write(".sorbel/locks/load.lock", "");
  repo.write(".sorbel/locks/store/schedules.lock", "");
  repo.write(".sorbel/receipt-index", "{}");
  repo.write(".sorbel/materializations.ndjson", "{}\n");
  repo.write(".sorbel/catalog.json", "{}");
  auto r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kNothing);

  repo.write(".sorbel/policy.yaml", "state:\n  allowMutation: false\n");
  r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nchanged, and not modelled as an input to any pipeline:\n  .sorbel/policy.yaml\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(".sorbel/locks"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("receipt-index"), std::string::npos) << r.out;
}

TEST(AffectedCommand, RunTimeReferencesAreListedAndIncludedOnRequest) {
  GitRepo repo;
  repo.write("pipelines/dyn.json",
             aff_doc({aff_node("out", "snk.parquet", R"({"path": "${dir}/x.parquet"})")}));
  repo.commit("seed");
  auto r = aff_run(repo, {"--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string listed =
      "\nunresolved dependencies ({}):\n"
      "  dyn                          out (snk.parquet) - ${dir}/x.parquet is decided at run "
      "time, so what it writes cannot be known here\n";
  const auto with_label = [&](const std::string& label) {
    std::string text = listed;
    text.replace(text.find("{}"), 2, label);
    return text;
  };
  EXPECT_EQ(r.out, "affected against HEAD (head: working tree)\n\n  nothing\n" +
                       with_label("not included; pass --include-uncertain") +
                       "\n0 selected, 0 deleted, 1 unresolved\n");
  r = aff_run(repo, {"--include-uncertain", "--base", "HEAD"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "affected against HEAD (head: working tree)\n\n"
            "  dyn                          uncertain: out (snk.parquet) - ${dir}/x.parquet is "
            "decided at run time, so what it writes cannot be known here\n"
            "\nrun order: dyn\n" +
                with_label("included") + "\n1 selected, 0 deleted, 1 unresolved\n");
}

struct AffRefusal {
  std::string_view name;
  std::vector<std::string> args;
  std::string err;
};
class AffectedRefusals : public testing::TestWithParam<AffRefusal> {};

const std::string kAffUsage =
    "usage: sorbel-runner affected --base <rev> [--head <rev>] [--workspace DIR]\n"
    "                           [--include-uncertain] [--json]\n\n"
    "Without --head the comparison is against the working tree.\n";

TEST_P(AffectedRefusals, ExitTwoWithTheMessage) {
  GitRepo repo;
  aff_seed(repo);
  auto r = aff_run(repo, GetParam().args);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out, "");
  // Nothing was written by git on the refused revision's behalf.
  EXPECT_FALSE(fs::exists(repo.path() / "written"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AffectedRefusals,
    testing::Values(
        AffRefusal{"no_base", {}, kAffUsage},
        AffRefusal{"blank_base", {"--base", "   "}, kAffUsage},
        AffRefusal{"base_without_value", {"--json", "--base"}, kAffUsage},
        AffRefusal{"bare_argument", {"pipelines/load.json", "--base", "HEAD"},
                   "sorbel-runner affected: unknown argument pipelines/load.json\n"},
        AffRefusal{"format_xml", {"--base", "HEAD", "--format", "xml"},
                   "sorbel-runner affected: --format only takes json\n"},
        AffRefusal{"format_last", {"--base", "HEAD", "--format"},
                   "sorbel-runner affected: --format only takes json\n"},
        AffRefusal{"unknown_revision", {"--base", "nope"},
                   "sorbel-runner affected: cannot read nope: git ls-tree: fatal: Not a valid "
                   "object name nope\n"},
        AffRefusal{"option_like_base", {"--base", "--output=written"},
                   "sorbel-runner affected: cannot read --output=written: the revision "
                   "\"--output=written\" begins with \"-\", which git would read as an option; "
                   "name a branch, tag or commit\n"},
        AffRefusal{"option_like_head", {"--base", "HEAD", "--head", "--output=written"},
                   "sorbel-runner affected: cannot read --output=written: the revision "
                   "\"--output=written\" begins with \"-\", which git would read as an option; "
                   "name a branch, tag or commit\n"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AffectedCommand, OutsideAGitRepositoryTheRevisionCannotBeRead) {
  TempDir dir;
  auto r = run_runner({"affected", "--base", "main", "--workspace", dir.path().string()},
                      dir.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("sorbel-runner affected: cannot read main: git ls-tree: fatal: "))
      << r.err;
}

}  // namespace
}  // namespace sorbel::e2e
