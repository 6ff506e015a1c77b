// The release command's services over real workspace folders: the checks a release must pass
// before it is switched to, verification of edited manifests and objects, the comparison of two
// releases, the listing, and activation with its refusals, the lock and rollback.

#include "engine/governance/release_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "engine/base/sha256.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/governance/release_activation.h"
#include "engine/governance/release_environments.h"
#include "tests/context/context_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::TempWorkspace;

// A pipeline that compiles without any DuckDB: a CSV file copied to another.
constexpr const char* kReleaseCopyPipeline = R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e", "source": "src", "target": "out"}]})";

// Gives a pipeline that still compiles but has different bytes, and so a different object hash and
// release id. The 7 is the length of "out.csv", which occurs once in the text; the node id "out"
// does not match because a quote follows it.
std::string copy_pipeline_to(const std::string& out) {
  std::string text = kReleaseCopyPipeline;
  text.replace(text.find("out.csv"), 7, out);
  return text;
}

// Builds from the workspace as it is now, so a test must write its files first. The manifest is
// saved as well, because verify, diff and activate look a release up by id. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
Release built_release(const TempWorkspace& ws) {
  auto built = build_release(ws.path());
  EXPECT_TRUE(built.has_value()) << built.error();
  auto saved = save_release_manifest(ws.path(), *built);
  EXPECT_TRUE(saved.has_value()) << saved.error();
  return *built;
}

TEST(CheckRelease, ACleanReleaseHasNoProblems) {
  TempWorkspace ws;
  ws.write("pipelines/copy.json", kReleaseCopyPipeline);
  ws.write("plans.json", "[]");
  const Release release = built_release(ws);
  EXPECT_EQ(check_release(ws.path(), release, {}), std::vector<std::string>{});
}

// Every kind of problem at once, in the order the checks run: no content is only for an empty
// release, so it gets its own workspace.
TEST(CheckRelease, NamesEachFileAndConnectionAtFault) {
  // The a_, b_ and c_ prefixes fix the order of the file problems, so the assertions below can go
  // by index.
  TempWorkspace ws;
  ws.write("b_unknown.json", R"({"nodes": [{"id": "n", "type": "source", "position": {"x": 0, "y": 0},
    "data": {"label": "N", "componentId": "src.no_such_component", "properties": {"connectionRef": "crm"}}}]})");
  ws.write("c_copy.json", kReleaseCopyPipeline);
  // The warehouse connection is saved, so adding its reference below must bring no problem; crm
  // has no such file and must bring one.
  ws.write("connections/warehouse.json", "{}");
  auto release = build_release(ws.path());
  ASSERT_TRUE(release.has_value()) << release.error();
  EXPECT_EQ(release->connectionRefs, std::set<std::string>{"crm"});
  // A build refuses a document that does not read, so such files are stored by hand: one
  // that is no pipeline, and one whose name ends in "plans.json" and is never compiled.
  Release crafted = *release;
  for (const auto& [rel, bytes] : {std::pair{"a_broken.json", R"({"nodes": [{"id": "x"}]})"},
                                   std::pair{"sales_plans.json", R"({"nodes": [{"id": "x"}]})"}}) {
    // The object is stored under the hash of its own bytes, so it passes the alteration check and
    // the fault can only come from compiling it.
    ws.write(std::string(".sorbel/releases/objects/") + sha256_hex(bytes), bytes);
    crafted.files[rel] = sha256_hex(bytes);
  }
  const std::string copy_hash = crafted.files.at("c_copy.json");
  // Here the name stays and the bytes change, which is the opposite case: the content no longer
  // hashes to the object's name.
  ws.write(".sorbel/releases/objects/" + copy_hash, "tampered");
  crafted.connectionRefs.insert("warehouse");
  // The bracket is never closed, so the policy file is not valid YAML.
  ws.write(".sorbel/policy.yaml", "allowedDomains: [unclosed");

  const std::vector<std::string> problems = check_release(ws.path(), crafted, {});
  // The five are the three pipeline files, the crm connection and the policy. sales_plans.json
  // holds the same broken text as a_broken.json and adds nothing, and neither does warehouse.
  ASSERT_EQ(problems.size(), 5u) << testing::PrintToString(problems);
  EXPECT_TRUE(problems[0].starts_with("a_broken.json does not compile: parse: ")) << problems[0];
  EXPECT_TRUE(problems[1].starts_with("b_unknown.json does not compile: ")) << problems[1];
  // This document parses, and only its component is unknown, so its message must not carry the
  // "parse: " part that a_broken.json gets.
  EXPECT_FALSE(problems[1].starts_with("b_unknown.json does not compile: parse: ")) << problems[1];
  EXPECT_EQ(problems[2], "c_copy.json: release object " + copy_hash +
                             " has been altered - its content now hashes to " + sha256_hex("tampered"));
  EXPECT_EQ(problems[3], "connection crm is referenced by a pipeline and is not saved in this workspace");
  EXPECT_TRUE(problems[4].starts_with("policy: ")) << problems[4];
  // The prefix must be there once, not added a second time to a message that already has it.
  EXPECT_FALSE(problems[4].starts_with("policy: policy: ")) << problems[4];
}

TEST(CheckRelease, AnEmptyReleaseStoredNoContent) {
  TempWorkspace ws;
  const Release release = built_release(ws);
  // With no pipeline to take a version from, the format version stays 0.
  EXPECT_EQ(release.formatVersion, 0u);
  EXPECT_TRUE(release.pipelines.empty());
  auto report = verify_release(ws.path(), release.id, "", {});
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->problems,
            std::vector<std::string>{"this release stored no content, so activating it would move a "
                                     "pointer without changing what runs. Rebuild it with a newer Sorbel."});
}

TEST(VerifyRelease, AnEditedManifestIsReportedFirstAndACopiedOneByItsName) {
  TempWorkspace ws;
  ws.write("p.json", kReleaseCopyPipeline);
  const Release release = built_release(ws);
  const fs::path manifest = ws.path() / ".sorbel/releases" / (release.id + ".json");

  // Only the connection references change; the id member keeps the old value, so it no longer
  // matches the content.
  Release edited = release;
  edited.connectionRefs = {"crm"};
  // TempWorkspace::write is given paths relative to the workspace, so the absolute manifest path
  // is turned back into a relative one.
  ws.write(manifest.lexically_relative(ws.path()), release_to_json_pretty(edited));
  auto report = verify_release(ws.path(), release.id, "", {});
  ASSERT_TRUE(report.has_value()) << report.error();
  // One edit gives two problems: the id no longer fits the content, and crm is not a saved
  // connection. The id problem must come first, since it puts the rest of the document in doubt.
  ASSERT_EQ(report->problems.size(), 2u);
  EXPECT_EQ(report->problems[0], "this document is stored as " + release.id +
                                     " but its content hashes to " + release_content_id(edited));
  EXPECT_EQ(verify_report_text(*report), "release " + release.id + " has 2 problem(s):\n  " +
                                             report->problems[0] + "\n  " + report->problems[1] + "\n");

  // An honest manifest of another release copied under this id.
  ws.write("p.json", copy_pipeline_to("other.csv"));
  // The other release agrees with itself: its id is the hash of its content. Only the name it is
  // stored under is wrong, so the check has to compare with the requested id and not with the id
  // inside the document.
  const Release other = built_release(ws);
  ws.write(manifest.lexically_relative(ws.path()), release_to_json_pretty(other));
  auto copied = verify_release(ws.path(), release.id, "", {});
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->problems, std::vector<std::string>{"this document is stored as " + release.id +
                                                       " but its content hashes to " + other.id});
}

TEST(VerifyRelease, FindsItsIdThroughTheEnvironmentOrSaysWhatIsMissing) {
  TempWorkspace ws;
  ws.write("p.json", kReleaseCopyPipeline);
  const Release release = built_release(ws);
  // An empty name, a blank one and an environment with no active release yet all end in the same
  // message, since none of them leads to an id.
  for (const char* env : {"", " ", "prod"}) {
    auto none = verify_release(ws.path(), std::nullopt, env, {});
    ASSERT_FALSE(none.has_value()) << env;
    EXPECT_EQ(none.error(), "give a release id, or --environment");
  }
  // Only the pointer is set here and no files are applied; verification needs no more than that to
  // find the release.
  ASSERT_TRUE(set_active_release(ws.path(), "prod", release.id).has_value());
  auto report = verify_release(ws.path(), std::nullopt, "prod", {});
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(verify_report_text(*report), "release " + release.id + " verifies\n");
  EXPECT_EQ(verify_report_json(*report),
            "{\n  \"release\": \"" + release.id + "\",\n  \"ok\": true,\n  \"problems\": []\n}\n");
  // A malformed name gets its own error instead of being treated as an environment without a
  // release.
  auto bad = verify_release(ws.path(), std::nullopt, "../prod", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid environment name ")) << bad.error();
}

TEST(DiffReleases, ReportsEveryKindOfChange) {
  // Both releases are filled in by hand with short marker texts in place of hashes, as the
  // comparison only asks whether two values are equal.
  Release older;
  older.id = "old";
  older.formatVersion = 0;
  older.pipelines = {{"gone", "1"}, {"kept", "2"}, {"edited", "3"}};
  older.parameters["kept"]["day"] = ParamSpec{};
  older.plansHash = "p";
  older.connectionRefs = {"warehouse"};
  // Starting from a copy means that each line below is one difference, and what is left alone,
  // such as the pipeline "kept" and its hash, must not be listed as changed.
  Release newer = older;
  newer.id = "new";
  newer.formatVersion = 1;
  newer.pipelines.erase("gone");
  newer.pipelines["edited"] = "4";
  newer.pipelines["fresh"] = "5";
  // The parameter name stays and only `required` flips, which is enough to count as a different
  // contract although the pipeline's hash is the same.
  newer.parameters["kept"]["day"].required = true;
  newer.parameters["fresh"]["n"] = ParamSpec{};
  // A hash that disappears and one that appears both count as a change: plans goes from "p" to
  // none, schedules from none to "s".
  newer.plansHash.reset();
  newer.schedulesHash = "s";
  // Only references new to the later release are reported, so warehouse, present in both, is left
  // out.
  newer.connectionRefs = {"crm", "warehouse"};

  const ReleaseDiff diff = diff_releases(older, newer);
  // "fresh" is listed twice, as an added pipeline and as a contract change, because the older
  // release has no parameters for it. The move from format version 0 to 1 is not in this text; the
  // JSON below carries it.
  EXPECT_EQ(release_diff_text(diff),
            "  added     fresh\n"
            "  changed   edited\n"
            "  removed   gone\n"
            "  changed   plans.json\n"
            "  changed   schedules.json\n"
            "  contract  fresh declares different parameters\n"
            "  contract  kept declares different parameters\n"
            "  needs     connection crm\n");
  EXPECT_EQ(release_diff_json(diff),
            "{\n  \"added\": [\n    \"fresh\"\n  ],\n  \"changed\": [\n    \"edited\"\n  ],\n"
            "  \"removed\": [\n    \"gone\"\n  ],\n  \"plansChanged\": true,\n"
            "  \"schedulesChanged\": true,\n  \"parametersChanged\": [\n    \"fresh\",\n    \"kept\"\n  ],\n"
            "  \"newConnectionRefs\": [\n    \"crm\"\n  ],\n  \"formatVersion\": [\n    0,\n    1\n  ]\n}\n");

  // With no difference to list, the text is one sentence and not an empty string.
  EXPECT_EQ(release_diff_text(diff_releases(older, older)), "old and old are the same control plane\n");
}

TEST(DiffReleases, WithOneIdComparesWithTheWorkspaceAsItWouldBuild) {
  TempWorkspace ws;
  ws.write("p.json", kReleaseCopyPipeline);
  const Release release = built_release(ws);
  // q.json is written after the release was built, so it exists only on the workspace side. The
  // diff names it "q", without the extension.
  ws.write("q.json", kReleaseCopyPipeline);
  auto diff = diff_release_ids(ws.path(), release.id, std::nullopt);
  ASSERT_TRUE(diff.has_value()) << diff.error();
  EXPECT_EQ(diff->added, std::vector<std::string>{"q"});
  EXPECT_EQ(diff->to_id, build_release(ws.path())->id);
  // No manifest is written for the workspace side.
  EXPECT_FALSE(fs::exists(ws.path() / ".sorbel/releases" / (diff->to_id + ".json")));
  // Sixty-four times 'b' is a well-formed id, so it passes the id check and fails only when the
  // manifest is read; the error therefore names the file.
  auto missing = diff_release_ids(ws.path(), std::string(64, 'b'), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().find(std::string(64, 'b') + ".json: ") != std::string::npos)
      << missing.error();
}

TEST(RecordRelease, BuildingTwiceKeepsOneManifestAndAConflictIsRefused) {
  TempWorkspace ws;
  ws.write("p.json", kReleaseCopyPipeline);
  auto first = record_release(ws.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->written);
  // The workspace has not changed, so the id is the same and the manifest already there is kept;
  // `written` tells the two outcomes apart.
  auto second = record_release(ws.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->written);
  EXPECT_EQ(second->release.id, first->release.id);
  std::size_t manifests = 0;
  // Only .json entries are counted, because the objects folder lives in the same directory.
  for (const auto& e : fs::directory_iterator(ws.path() / ".sorbel/releases"))
    manifests += e.path().extension() == ".json";
  EXPECT_EQ(manifests, 1u);
  // The pipeline declares no format version, which is shown as v0. The text still names the
  // manifest path although this call wrote nothing.
  EXPECT_EQ(recorded_release_text(*second), "release " + first->release.id +
                                                "\n  1 pipeline(s), format v0\n  written to " +
                                                first->manifest.string() + "\n");

  // The manifest on disk now has other content under the old id. The workspace still builds that
  // id, so recording it again meets the altered manifest and must refuse instead of overwriting
  // it.
  Release other = first->release;
  other.connectionRefs = {"crm"};
  ws.write(first->manifest.lexically_relative(ws.path()), release_to_json_pretty(other));
  auto conflict = record_release(ws.path());
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "release " + first->release.id +
                                  " already exists with different content - a release id is its "
                                  "hash, so this cannot happen honestly");
}

TEST(ReleaseListing, NewestFirstThenEachEnvironment) {
  TempWorkspace ws;
  EXPECT_EQ(release_listing_text(ws.path()), "no releases in this workspace\n");
  ws.write("p.json", kReleaseCopyPipeline);
  const Release a = built_release(ws);
  ws.write("p.json", copy_pipeline_to("b.csv"));
  const Release b = built_release(ws);
  const auto manifest = [&](const Release& r) { return ws.path() / ".sorbel/releases" / (r.id + ".json"); };
  // The order follows the manifests' modification times. Two saves in quick succession could get
  // the same time, so b is set five seconds after a.
  fs::last_write_time(manifest(b), fs::last_write_time(manifest(a)) + std::chrono::seconds(5));
  // Twenty characters overflow the name column. "prod" is padded to 14 and followed by a space,
  // while this name is printed whole with just the space, not cut.
  const std::string env20(20, 'e');
  ASSERT_TRUE(set_active_release(ws.path(), "prod", a.id).has_value());
  // The second call moves a to previous, which the prod line shows; the other environment is set
  // once and prints "-". The environments are listed by name, so 'e' comes before 'p'.
  ASSERT_TRUE(set_active_release(ws.path(), "prod", b.id).has_value());
  ASSERT_TRUE(set_active_release(ws.path(), env20, a.id).has_value());
  EXPECT_EQ(release_listing_text(ws.path()),
            "  " + b.id + "\n  " + a.id + "\n\n" +
            "  " + env20 + " active " + a.id + "  (previous -)\n" +
            "  prod           active " + b.id + "  (previous " + a.id + ")\n");
}

// One row of the name table; `label` becomes part of the test's name, which is why it is kept
// apart from `name`, whose characters may not be allowed there.
struct EnvNameCase {
  std::string_view label;
  std::string_view name;
  bool accepted;
};

class ReleaseEnvironmentNames : public testing::TestWithParam<EnvNameCase> {};

TEST_P(ReleaseEnvironmentNames, AcceptOnlyPlainNames) {
  auto checked = check_release_environment_name(GetParam().name);
  EXPECT_EQ(checked.has_value(), GetParam().accepted);
  if (!checked) {
    EXPECT_TRUE(checked.error().ends_with(
        ": an environment name is 1 to 128 letters, digits, \"-\", \"_\" or \".\", and does not "
        "begin with \".\""))
        << checked.error();
  }
}

// The lengths 128 and 129 sit on either side of the limit. The NUL case passes its length of 3,
// because a plain literal would end at the NUL and become the valid name "a". In the non-ASCII
// case the literal is split before "d", which would otherwise be read as another hex digit of the
// escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseEnvironmentNames,
    testing::Values(EnvNameCase{"plain", "prod", true}, EnvNameCase{"mixed", "eu-West_2.b", true},
                    EnvNameCase{"longest", std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 128), true},
                    EnvNameCase{"too_long", std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 129), false},
                    EnvNameCase{"empty", "", false}, EnvNameCase{"hidden", ".git", false},
                    EnvNameCase{"dotdot", "..", false}, EnvNameCase{"parent", "../prod", false},
                    EnvNameCase{"slash", "a/b", false}, EnvNameCase{"backslash", "a\\b", false},
                    EnvNameCase{"blank_inside", "my env", false}, EnvNameCase{"padded", " prod", false},
                    EnvNameCase{"non_ascii", "pr\xc3\xb6""d", false},
                    EnvNameCase{"nul", std::string_view("a\0b", 3), false}),
    [](const auto& i) { return std::string(i.param.label); });

// Two releases of one workspace: A holds p.json and plans.json, B changes p.json, adds q.json
// and drops plans.json. The workspace is left as B built it.
struct TwoReleases {
  TempWorkspace ws;
  Release a, b;
  // The order matters: a must be built and saved before p.json is overwritten, since a build reads
  // the files as they stand.
  TwoReleases() {
    ws.write("p.json", kReleaseCopyPipeline);
    ws.write("plans.json", "[]");
    a = built_release(ws);
    ws.write("p.json", copy_pipeline_to("b.csv"));
    ws.write("q.json", kReleaseCopyPipeline);
    // B must be built without plans.json, so that going from one release to the other both
    // restores and removes a file.
    fs::remove(ws.path() / "plans.json");
    b = built_release(ws);
  }
  // Gives nullopt when the pointer file does not exist, so a test can tell "never set" from "set
  // to an empty text".
  std::optional<std::string> pointer(const char* file) const {
    const fs::path path = ws.path() / ".sorbel/environments/prod" / file;
    if (!fs::exists(path)) return std::nullopt;
    return ws.read(path.lexically_relative(ws.path()));
  }
};

TEST(ReleaseActivation, ActivateARefusedThenForcedThenBThenRollBackTwice) {
  TwoReleases t;
  // The workspace holds B's files, so activating A without force would lose them.
  auto refused = activate_release(t.ws.path(), t.a.id, "prod", false, {});
  ASSERT_TRUE(refused.has_value()) << refused.error();
  // A refusal is an ordinary result with a status, not an error; the error side is kept for calls
  // that could not be carried out.
  EXPECT_EQ(refused->status, ActivationStatus::RefusedDifferences);
  // plans.json is not in the workspace at all, yet it is listed under "would overwrite", as is a
  // file whose content differs. Only q.json, which A does not have, is listed for removal.
  EXPECT_EQ(activation_refusal_text(*refused),
            "sorbel-runner release activate: the workspace differs from this release, and activating "
            "would overwrite it. Nothing was changed.\n"
            "  would overwrite  p.json\n"
            "  would overwrite  plans.json\n"
            "  would remove     q.json  (not part of this release)\n"
            "\nBuild a release from the workspace first, or pass --force to discard.\n");
  EXPECT_TRUE(fs::exists(t.ws.path() / "q.json"));
  EXPECT_EQ(t.pointer("active"), std::nullopt);

  auto forced = activate_release(t.ws.path(), t.a.id, "prod", true, {});
  ASSERT_TRUE(forced.has_value()) << forced.error();
  EXPECT_EQ(forced->status, ActivationStatus::Switched);
  // Written files are shown with their full path and removed ones relative to the workspace.
  EXPECT_EQ(activation_output_text(*forced),
            "  " + (t.ws.path() / "p.json").string() + "\n  " + (t.ws.path() / "plans.json").string() +
                "\n  removed q.json\nprod is now running release " + t.a.id + "\n");
  EXPECT_EQ(t.ws.read("p.json"), kReleaseCopyPipeline);
  EXPECT_FALSE(fs::exists(t.ws.path() / "q.json"));
  EXPECT_EQ(t.pointer("active"), t.a.id);

  // B's files are not there now, so B is forced; the switch makes A the previous release.
  auto to_b = activate_release(t.ws.path(), t.b.id, "prod", true, {});
  ASSERT_TRUE(to_b.has_value()) << to_b.error();
  EXPECT_EQ(t.pointer("active"), t.b.id);
  EXPECT_EQ(t.pointer("previous"), t.a.id);

  // Activating the active release again, with the files in place, needs no force and keeps
  // the previous pointer.
  auto again = activate_release(t.ws.path(), t.b.id, "prod", false, {});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->status, ActivationStatus::Switched);
  EXPECT_EQ(again->lines.size(), 2u);  // every file written again, nothing removed
  EXPECT_EQ(t.pointer("previous"), t.a.id);

  // No force argument is given: rollback goes straight to the previous release, here A, and puts
  // its files back.
  auto back = rollback_release(t.ws.path(), "prod");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->release_id, t.a.id);
  EXPECT_TRUE(rollback_output_text(*back).ends_with("prod rolled back to release " + t.a.id + "\n"));
  // B has no plans.json, so this text can only come from A's stored object.
  EXPECT_EQ(t.ws.read("plans.json"), "[]");
  EXPECT_EQ(t.pointer("active"), t.a.id);
  EXPECT_EQ(t.pointer("previous"), t.b.id);

  // A rollback swaps the two pointers, so a second one undoes the first: B is active again, A is
  // previous, and q.json is back.
  ASSERT_TRUE(rollback_release(t.ws.path(), "prod").has_value());
  EXPECT_EQ(t.pointer("active"), t.b.id);
  EXPECT_EQ(t.pointer("previous"), t.a.id);
  EXPECT_TRUE(fs::exists(t.ws.path() / "q.json"));
}

TEST(ReleaseActivation, ProblemsRefuseEvenWhenForcedAndNothingIsWritten) {
  TwoReleases t;
  const std::string object = t.a.files.at("p.json");
  t.ws.write(".sorbel/releases/objects/" + object, "tampered");
  // Force only waives the loss of workspace changes. A release that fails its checks is refused
  // with it too.
  auto refused = activate_release(t.ws.path(), t.a.id, "prod", true, {});
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, ActivationStatus::RefusedProblems);
  EXPECT_EQ(activation_refusal_text(*refused),
            "sorbel-runner release activate: refusing, nothing was changed:\n"
            "  p.json: release object " + object + " has been altered - its content now hashes to " +
                sha256_hex("tampered") + "\n");
  EXPECT_TRUE(fs::exists(t.ws.path() / "q.json"));
  // Not even the environments folder may be created, so the refusal has to come before any pointer
  // is written.
  EXPECT_FALSE(fs::exists(t.ws.path() / ".sorbel/environments"));

  // A manifest edited to name other files is refused under the id it claims.
  Release edited = t.b;
  // The added file is a real object with an intact hash, so what gives the edit away is the
  // content id, which no longer equals B's.
  edited.files["plans.json"] = t.a.files.at("plans.json");
  t.ws.write(".sorbel/releases/" + t.b.id + ".json", release_to_json_pretty(edited));
  auto claimed = activate_release(t.ws.path(), t.b.id, "prod", true, {});
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(claimed->status, ActivationStatus::RefusedProblems);
  EXPECT_EQ(claimed->problems.front(), "this document is stored as " + t.b.id +
                                           " but its content hashes to " + release_content_id(edited));
  // The workspace is still as B built it, without plans.json; the file appearing would mean that
  // the edited manifest had been applied.
  EXPECT_FALSE(fs::exists(t.ws.path() / "plans.json"));
}

TEST(ReleaseActivation, AStoredPathOutsideTheWorkspaceFailsBeforeAnyWrite) {
  TwoReleases t;
  // The workspace already matches B, so no force is needed. This sets an active pointer that the
  // refused call below must leave alone.
  ASSERT_TRUE(activate_release(t.ws.path(), t.b.id, "prod", false, {}).has_value());
  Release crafted = t.a;
  crafted.files["../outside.json"] = t.a.files.at("p.json");
  // The id is computed again after the edit, so the manifest agrees with itself and the refusal
  // has to come from the path.
  crafted.id = release_content_id(crafted);
  t.ws.write(".sorbel/releases/" + crafted.id + ".json", release_to_json_pretty(crafted));
  auto refused = activate_release(t.ws.path(), crafted.id, "prod", true, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("../outside.json: ")) << refused.error();
  EXPECT_FALSE(fs::exists(t.ws.path().parent_path() / "outside.json"));
  // A does not contain q.json, so activation would remove it; finding it here shows that removal
  // had not begun either.
  EXPECT_TRUE(fs::exists(t.ws.path() / "q.json"));
  EXPECT_EQ(t.pointer("active"), t.b.id);
}

TEST(ReleaseActivation, EnvironmentAndPreviousAreRequired) {
  TwoReleases t;
  // A name made only of blanks is reported as not given, not as an invalid name.
  for (const char* blank : {"", "  \t"}) {
    auto activated = activate_release(t.ws.path(), t.b.id, blank, false, {});
    ASSERT_FALSE(activated.has_value());
    EXPECT_EQ(activated.error(), "--environment is required");
    auto rolled = rollback_release(t.ws.path(), blank);
    ASSERT_FALSE(rolled.has_value());
    EXPECT_EQ(rolled.error(), "--environment is required");
  }
  auto dotted = activate_release(t.ws.path(), t.b.id, ".hidden", false, {});
  ASSERT_FALSE(dotted.has_value());
  EXPECT_TRUE(dotted.error().starts_with("invalid environment name ")) << dotted.error();

  ASSERT_TRUE(activate_release(t.ws.path(), t.b.id, "prod", false, {}).has_value());
  auto nothing = rollback_release(t.ws.path(), "prod");
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  // Having nothing to go back to is a valid result without a release id, not an error. The first
  // activation has no earlier release to record as previous.
  EXPECT_EQ(nothing->release_id, std::nullopt);
  EXPECT_EQ(rollback_refusal_text(*nothing),
            "sorbel-runner release rollback: prod has no previous release to go back to\n");
}

// A second switch waits for the lock and gives up after its time limit, naming the store.
TEST(ReleaseActivation, AHeldReleaseLockTimesOut) {
  TwoReleases t;
  // The result stays in scope until the test ends, across the activation below. The name "release"
  // is the one that the timeout message repeats.
  auto held = acquire_store_lock(t.ws.path(), "release");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto waited = activate_release(t.ws.path(), t.b.id, "prod", false, {});
  // Unlike a refusal, a timeout is an error: the release was not judged at all.
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), "Timed out waiting to write release");
  EXPECT_FALSE(fs::exists(t.ws.path() / ".sorbel/environments"));
}

}  // namespace
}  // namespace sorbel
