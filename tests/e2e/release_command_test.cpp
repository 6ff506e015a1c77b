// `release` through the built runner in temporary workspaces: building the same workspace
// twice, verifying and activating around an altered object, switching an environment from one
// release to another and back, the listing, and the argument rules with their exit codes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// One CSV source wired to one CSV sink. The sink path is the literal OUT, which release_pipeline
// swaps for a real name; the search is case-sensitive, so the label "Out" and the id "out" do not
// match it.
constexpr const char* kReleasePipeline = R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "OUT"}}}],
  "edges": [{"id": "e", "source": "src", "target": "out"}]})";

// Two different arguments give two different file contents, which is how the tests below make
// releases that differ. The argument goes into the JSON text unescaped, so a quote or backslash in
// it would break the document. For "a.csv" the sink reads {"path": "a.csv"}.
std::string release_pipeline(const std::string& out) {
  std::string text = kReleasePipeline;
  text.replace(text.find("OUT"), 3, out);
  return text;
}

// The working folder doubles as the workspace, because the tests that go through this helper pass
// no folder with --workspace.
ProcResult release_cmd(const fs::path& cwd, const std::vector<std::string>& rest) {
  std::vector<std::string> args{"release"};
  args.insert(args.end(), rest.begin(), rest.end());
  return run_runner(args, cwd);
}

// The id a text-mode build printed on its first line ("release {id}").
std::string built_id(const ProcResult& r) {
  // Output of another shape gives an empty id instead of an out-of-range read, so callers assert
  // on the id or its length before building paths from it.
  const auto lines = lines_of(r.out);
  if (lines.empty() || !lines[0].starts_with("release ")) return {};
  // "release " is 8 characters long, so what remains is the bare id.
  return lines[0].substr(8);
}

// Compared byte for byte in two places: on stderr with exit code 2 when the arguments are refused,
// and on stdout with exit code 0 for --help. A change of spacing in the command's text has to be
// repeated here.
const std::string kReleaseUsageText =
    "usage: sorbel-runner release <command> [--workspace DIR] [--json]\n"
    "\n"
    "  build                          record the workspace as an immutable release\n"
    "  verify [<id>]                   recompute the hashes and check the dependencies\n"
    "  diff <from-id> [<to-id>]        what changed between two releases\n"
    "  activate <id> --environment E   check everything, then switch the pointer\n"
    "  rollback --environment E        point back at the previous release\n"
    "  list                            releases, newest first, and what is active\n";

TEST(ReleaseCommand, BuildingTwiceGivesOneIdAndOneManifest) {
  TempDir dir;
  write_text(dir.path() / "pipelines/copy.json", release_pipeline("out.csv"));
  // A second file that is not a pipeline: the build text below still counts 1 pipeline, while the
  // manifest lists 2 files.
  write_text(dir.path() / "plans.json", "[]");
  auto first = release_cmd(dir.path(), {"build"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = built_id(first);
  ASSERT_EQ(id.size(), 64u) << first.out;
  EXPECT_EQ(first.out, "release " + id + "\n  1 pipeline(s), format v0\n  written to ./.sorbel/releases/" +
                           id + ".json\n");
  EXPECT_EQ(first.err, "");

  // From elsewhere, with --workspace; the JSON form is the manifest itself.
  auto second = run_runner({"release", "build", "--json", "--workspace", dir.path().string()},
                           dir.path().parent_path());
  ASSERT_EQ(second.code, 0) << second.err;
  // The command prints the stored manifest plus one newline, so the file's text needs that newline
  // added before the two can be equal.
  EXPECT_EQ(second.out, read_text(dir.path() / ".sorbel/releases" / (id + ".json")) + "\n");
  const auto manifest = nlohmann::json::parse(second.out);
  EXPECT_EQ(manifest["id"], id);
  EXPECT_EQ(manifest["files"].size(), 2u);
  // Only .json entries are counted because the objects folder sits in the same directory. Each
  // comparison adds 0 or 1, and a total of 1 shows that the second build reused the manifest of
  // the first.
  std::size_t manifests = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / ".sorbel/releases"))
    manifests += e.path().extension() == ".json";
  EXPECT_EQ(manifests, 1u);
  // The two recorded files differ in content and give two objects; the repeated build must not add
  // a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / ".sorbel/releases/objects"),
                          fs::directory_iterator()),
            2);

  // --workspace as the last argument keeps the current folder.
  auto trailing = release_cmd(dir.path(), {"build", "--workspace"});
  EXPECT_EQ(trailing.code, 0) << trailing.err;
  EXPECT_EQ(built_id(trailing), id);
}

TEST(ReleaseCommand, AnAlteredObjectFailsVerifyAndActivateNamingIt) {
  TempDir dir;
  write_text(dir.path() / "copy.json", release_pipeline("out.csv"));
  const std::string id = built_id(release_cmd(dir.path(), {"build"}));
  ASSERT_FALSE(id.empty());
  auto clean = release_cmd(dir.path(), {"verify", id});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, "release " + id + " verifies\n");

  // The manifest maps a recorded path to the name of its object under objects/, which tells the
  // test which file to alter.
  const auto manifest = nlohmann::json::parse(read_text(dir.path() / ".sorbel/releases" / (id + ".json")));
  const std::string object = manifest["files"]["copy.json"];
  // The replacement is still well-formed JSON, so the difference has to be found by hashing the
  // content and not by a parse error.
  write_text(dir.path() / ".sorbel/releases/objects" / object, "{\"nodes\": []}");
  auto verify = release_cmd(dir.path(), {"verify", id, "--json"});
  // Exit code 1 means the check ran and failed; malformed arguments give 2, as the table of cases
  // further down shows.
  EXPECT_EQ(verify.code, 1) << verify.err;
  const auto report = nlohmann::json::parse(verify.out);
  EXPECT_EQ(report["release"], id);
  EXPECT_EQ(report["ok"], false);
  ASSERT_EQ(report["problems"].size(), 1u);
  const std::string problem = report["problems"][0];
  EXPECT_TRUE(problem.starts_with("copy.json: release object " + object +
                                  " has been altered - its content now hashes to "))
      << problem;

  // --force lets activation discard workspace changes, but it does not get past an altered object.
  // The refusal repeats the problem text that verify reported, and the missing environments folder
  // shows that no pointer was written.
  auto activate = release_cmd(dir.path(), {"activate", id, "--env", "prod", "--force"});
  EXPECT_EQ(activate.code, 1);
  EXPECT_EQ(activate.err, "sorbel-runner release activate: refusing, nothing was changed:\n  " + problem + "\n");
  EXPECT_EQ(activate.out, "");
  EXPECT_FALSE(fs::exists(dir.path() / ".sorbel/environments"));
}

TEST(ReleaseCommand, ActivateAThenBThenRollBack) {
  TempDir dir;
  // Release a holds copy.json alone. Release b changes that file and adds extra.json, so moving
  // between the two covers both an overwrite and a removal. The workspace is left holding b.
  write_text(dir.path() / "copy.json", release_pipeline("a.csv"));
  const std::string a = built_id(release_cmd(dir.path(), {"build"}));
  write_text(dir.path() / "copy.json", release_pipeline("b.csv"));
  write_text(dir.path() / "extra.json", release_pipeline("x.csv"));
  const std::string b = built_id(release_cmd(dir.path(), {"build"}));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  // The workspace already equals b, so this activation needs no --force.
  auto with_b = release_cmd(dir.path(), {"activate", b, "--environment", "prod"});
  ASSERT_EQ(with_b.code, 0) << with_b.err;
  EXPECT_EQ(with_b.out, "  ./copy.json\n  ./extra.json\nprod is now running release " + b + "\n");

  // Going to a would replace copy.json and delete extra.json. Without --force the command must
  // name both and leave them alone, which the read of copy.json afterwards confirms for that file.
  auto refused = release_cmd(dir.path(), {"activate", a, "--environment", "prod"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "sorbel-runner release activate: the workspace differs from this release, and activating "
            "would overwrite it. Nothing was changed.\n"
            "  would overwrite  copy.json\n"
            "  would remove     extra.json  (not part of this release)\n"
            "\nBuild a release from the workspace first, or pass --force to discard.\n");
  EXPECT_EQ(read_text(dir.path() / "copy.json"), release_pipeline("b.csv"));

  auto with_a = release_cmd(dir.path(), {"activate", a, "--environment", "prod", "--force"});
  ASSERT_EQ(with_a.code, 0) << with_a.err;
  EXPECT_EQ(with_a.out, "  ./copy.json\n  removed extra.json\nprod is now running release " + a + "\n");
  EXPECT_EQ(read_text(dir.path() / "copy.json"), release_pipeline("a.csv"));
  EXPECT_FALSE(fs::exists(dir.path() / "extra.json"));

  // Rollback takes no release id: prod ran b and then a, so the previous release is b. It writes
  // the files back as well, restoring the extra.json that activating a had removed.
  auto back = release_cmd(dir.path(), {"rollback", "--environment", "prod"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "  ./copy.json\n  ./extra.json\nprod rolled back to release " + b + "\n");
  EXPECT_EQ(read_text(dir.path() / "copy.json"), release_pipeline("b.csv"));

  auto listed = release_cmd(dir.path(), {"list"});
  EXPECT_EQ(listed.code, 0);
  const auto lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  // After the rollback the two ids have traded places: b is active and a has become the previous
  // release.
  EXPECT_EQ(lines[3], "  prod           active " + b + "  (previous " + a + ")");

  // The order of the ids sets the direction: from a to b, extra counts as added. Names are printed
  // without .json.
  auto diff = release_cmd(dir.path(), {"diff", a, b});
  EXPECT_EQ(diff.code, 0) << diff.err;
  EXPECT_EQ(diff.out, "  added     extra\n  changed   copy\n");
  // With the second id left out the other side still comes out as b, which at this point is both
  // what prod runs and what the workspace holds.
  auto same = release_cmd(dir.path(), {"diff", b});
  EXPECT_EQ(same.out, b + " and " + b + " are the same control plane\n");
  // Given an environment in place of an id, verify checks the release active there, which is b
  // after the rollback.
  auto active = release_cmd(dir.path(), {"verify", "--environment", "prod"});
  EXPECT_EQ(active.code, 0) << active.err;
  EXPECT_EQ(active.out, "release " + b + " verifies\n");
}

TEST(ReleaseCommand, AReleaseBuiltInARepositoryRecordsItsCommit) {
  TempDir dir;
  write_text(dir.path() / "copy.json", release_pipeline("out.csv"));
  // The identity is passed with -c on each call, so the commit does not depend on a git
  // configuration on the machine.
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> full{"-c", "user.name=t", "-c", "user.email=t@t"};
    full.insert(full.end(), args.begin(), args.end());
    return run_program("/usr/bin/git", full, dir.path());
  };
  ASSERT_EQ(git({"init", "-q"}).code, 0);
  ASSERT_EQ(git({"add", "copy.json"}).code, 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "one"}).code, 0);
  const std::string head = git({"rev-parse", "HEAD"}).out;
  auto built = release_cmd(dir.path(), {"build", "--json"});
  ASSERT_EQ(built.code, 0) << built.err;
  // rev-parse ends its output with a newline and the manifest field has none, so one is added
  // before comparing.
  EXPECT_EQ(nlohmann::json::parse(built.out)["gitCommit"].get<std::string>() + "\n", head);
}

// The name becomes part of the generated test's name, so it must be unique and made of letters,
// digits and underscores.
struct ReleaseArgsCase {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string err;  // "USAGE": the usage text
};

class ReleaseCommandArgs : public testing::TestWithParam<ReleaseArgsCase> {};

TEST_P(ReleaseCommandArgs, RefuseWithTheirExitCode) {
  // Each case starts in an empty folder, so its refusal comes from the arguments or from the
  // absence of any release.
  TempDir dir;
  auto r = release_cmd(dir.path(), GetParam().args);
  EXPECT_EQ(r.code, GetParam().code);
  EXPECT_EQ(r.err, GetParam().err == "USAGE" ? kReleaseUsageText : GetParam().err);
  EXPECT_EQ(r.out, "");
}

// Where two arguments could be refused, the other one is well formed: activate_blank_environment
// uses 64 times "a", a valid id shape, so the blank name is what fails, and activate_bad_id names
// a proper environment. Only rollback_never_switched expects 1, since its arguments are fine and
// there is just nothing to go back to.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseCommandArgs,
    testing::Values(
        ReleaseArgsCase{"no_subcommand", {}, 2, "USAGE"},
        ReleaseArgsCase{"flag_before_subcommand", {"--json", "build"}, 2, "USAGE"},
        ReleaseArgsCase{"unknown_subcommand", {"publish"}, 2, "USAGE"},
        ReleaseArgsCase{"diff_without_id", {"diff"}, 2, "USAGE"},
        ReleaseArgsCase{"activate_without_id", {"activate", "--env", "prod"}, 2, "USAGE"},
        ReleaseArgsCase{"unknown_flag", {"build", "--json=1"}, 2,
                        "sorbel-runner release: unknown flag --json=1\n"},
        ReleaseArgsCase{"lone_dash", {"list", "-"}, 2, "sorbel-runner release: unknown flag -\n"},
        ReleaseArgsCase{"verify_env_without_value", {"verify", "--env"}, 2,
                        "sorbel-runner release verify: give a release id, or --environment\n"},
        ReleaseArgsCase{"activate_blank_environment", {"activate", std::string(64, 'a'), "--env", "  "}, 2,
                        "sorbel-runner release activate: --environment is required\n"},
        ReleaseArgsCase{"rollback_without_environment", {"rollback"}, 2,
                        "sorbel-runner release rollback: --environment is required\n"},
        ReleaseArgsCase{"rollback_traversing_environment", {"rollback", "--env", "../x"}, 2,
                        "sorbel-runner release rollback: invalid environment name \"../x\": an "
                        "environment name is 1 to 128 letters, digits, \"-\", \"_\" or \".\", and "
                        "does not begin with \".\"\n"},
        ReleaseArgsCase{"rollback_never_switched", {"rollback", "--env", "prod"}, 1,
                        "sorbel-runner release rollback: prod has no previous release to go back to\n"},
        ReleaseArgsCase{"activate_bad_id", {"activate", "../../etc/passwd", "--env", "prod"}, 2,
                        "sorbel-runner release activate: invalid release id \"../../etc/passwd\": a "
                        "release id is 64 lowercase hexadecimal digits\n"}),
    [](const auto& i) { return i.param.name; });

TEST(ReleaseCommand, ListAndHelpInAnEmptyFolder) {
  TempDir dir;
  auto listed = release_cmd(dir.path(), {"list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "no releases in this workspace\n");
  // Listing is a pure read: it must not create the .sorbel folder as a side effect.
  EXPECT_FALSE(fs::exists(dir.path() / ".sorbel"));
  auto help = release_cmd(dir.path(), {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, kReleaseUsageText);
}

}  // namespace
}  // namespace sorbel::e2e
