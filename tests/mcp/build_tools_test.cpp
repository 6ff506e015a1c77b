// build_pipeline: the pipeline laid out as a one-pipeline workspace in a private folder, built
// by the runner's `build` command, the folder gone afterwards. The main path uses the real
// sorbel-runner; the cases about the command line, the folder and the runner's failures use a
// stand-in shell script in the runner's place, which records what it was given.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/runs/build_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// The members are not in alphabetical order, and "zeta" is not one the tool needs. A copy that
// sorted or dropped members would therefore differ from this document.
const char* kBuildToolPipeline = R"({"name": "daily orders", "zeta": 1, "nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}}], "edges": []})";

// Parses anew on each call, so a test may change its copy without touching another's.
Json buildtool_pipeline() { return *parse_json_text(kBuildToolPipeline); }

// is_empty throws when the folder itself is missing, so the tests make it before the build. That
// also means the tool has to remove its own folder inside and leave this one.
bool buildtool_folder_empty(const fs::path& dir) { return fs::is_empty(dir); }

TEST(BuildPipelineTool, BuildsAnArtifactWithTheRealRunner) {
  e2e::TempDir dir;
  // The build gets a temporary folder of its own, so the check for leftovers sees nothing from
  // other processes.
  fs::create_directories(dir.path() / "tmp");
  e2e::write_text(dir.path() / "p.json", e2e::kParamFilterPipeline);
  const fs::path out = dir.path() / "orders-app";
  // runner_env is not set, so the runner is looked for next to server_exe, which is in the folder
  // of the built programs.
  BuildPipelineHost host{.server_exe = e2e::bin_dir() / "sorbel-mcp", .temp_dir = dir.path() / "tmp"};
  auto built = build_pipeline_with(
      Json{{"path", (dir.path() / "p.json").string()}, {"out", out.string()}, {"duckdb", e2e::duckdb_bin().string()}},
      host);
  ASSERT_TRUE(built) << built.error();
  const Json& result = *built.value();
  std::vector<std::string> members;
  for (const auto& [key, value] : result.items()) members.push_back(key);
  // Pins the order of the members as well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "out", "secrets", "log"}));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["out"], out.string());
  EXPECT_EQ(result["secrets"], "env");
  // Only the end is compared, as the runner may say other things before its closing line.
  EXPECT_TRUE(result["log"].get<std::string>().ends_with("sorbel-runner build: wrote " + out.string())) << result;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The artifact has to be runnable by its owner, not just written.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_TRUE(buildtool_folder_empty(dir.path() / "tmp"));

  // A passphrase build needs the server's SORBEL_BUNDLE_PASSPHRASE, which children are otherwise
  // not given: without it the runner's refusal comes back whole, with it the build is made.
  Json passphrase_args{{"path", (dir.path() / "p.json").string()},
                       {"out", out.string()},
                       {"secrets", "passphrase"},
                       {"duckdb", e2e::duckdb_bin().string()}};
  ::unsetenv("SORBEL_BUNDLE_PASSPHRASE");
  // The variable has just been removed, so a value from the shell cannot let this call through.
  // The runner's own words follow the tool's "sorbel-runner build failed: ".
  auto refused = build_pipeline_with(passphrase_args, host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "sorbel-runner build failed: sorbel-runner: --secrets passphrase requires SORBEL_BUNDLE_PASSPHRASE in the "
            "environment");
  EXPECT_TRUE(buildtool_folder_empty(dir.path() / "tmp"));
  ::setenv("SORBEL_BUNDLE_PASSPHRASE", "correct horse", 1);
  // The arguments are the same as in the refused call, so only the variable differs. `out` still
  // holds the artifact of the first build, which therefore does not stand in the way of a second.
  auto sealed = build_pipeline_with(passphrase_args, host);
  ::unsetenv("SORBEL_BUNDLE_PASSPHRASE");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ((*sealed.value())["secrets"], "passphrase");
  EXPECT_TRUE(buildtool_folder_empty(dir.path() / "tmp"));
}

// A stand-in runner named by SORBEL_RUNNER_BIN: it copies the workspace it was handed into
// `seen/` and records its arguments and the folder's mode, then runs `script`.
struct buildtool_fake {
  // `script` comes last, so it decides what the runner prints and how it ends. With an empty
  // script the runner ends with the status of cp.
  explicit buildtool_fake(const std::string& script) {
    fs::create_directories(dir.path() / "tmp");
    runner = dir.path() / "fake-runner";
    const std::string seen = (dir.path() / "seen").string();
    // The runner is called as build --workspace <folder> and so on, which makes $3 the workspace
    // folder. Its contents and mode have to be recorded while the script runs, because the tool
    // deletes the folder before it returns.
    e2e::write_text(runner, "#!/bin/sh\nmkdir -p '" + seen + "'\nprintf '%s\\n' \"$@\" > '" + seen +
                                "/args'\nstat -c %a \"$3\" > '" + seen + "/mode'\ncp -r \"$3\"/. '" + seen +
                                "/ws'\n" + script + "\n");
    ::chmod(runner.c_str(), 0755);
  }
  // runner_env points at the script and is tried first. The server folder is not created, so no
  // runner can be found there by chance.
  BuildPipelineHost host() const {
    return BuildPipelineHost{.runner_env = runner.string(),
                             .server_exe = dir.path() / "server" / "sorbel-mcp",
                             .temp_dir = dir.path() / "tmp"};
  }
  // Only useful after a call that started the runner, as the script is what creates these files.
  std::string seen(const std::string& name) const { return e2e::read_text(dir.path() / "seen" / name); }
  e2e::TempDir dir;
  fs::path runner;
};

TEST(BuildPipelineTool, HandsTheRunnerAPrivateOnePipelineWorkspace) {
  // Writes to both streams: the log must be the trimmed standard error, and standard output must
  // be left out of it.
  buildtool_fake fake("echo '  packed  ' >&2; echo ignored");
  auto built = build_pipeline_with(Json{{"pipeline", buildtool_pipeline()},
                                        {"out", "rel/app"},
                                        {"name", "nightly"},
                                        {"secrets", "passphrase"},
                                        {"duckdb", "/opt/duckdb"}},
                                   fake.host());
  ASSERT_TRUE(built) << built.error();
  // The relative path comes back as it was given, without being made absolute.
  EXPECT_EQ(json_to_compact(*built.value()), R"({"ok":true,"out":"rel/app","secrets":"passphrase","log":"packed"})");
  auto args = e2e::lines_of(fake.seen("args"));
  // Has to hold before args[2] is read. The count is the command word and five options with a
  // value each, which makes 11.
  ASSERT_EQ(args.size(), 11u) << fake.seen("args");
  const fs::path folder = args[2];
  EXPECT_EQ(folder.parent_path(), fake.dir.path() / "tmp");
  // The prefix carries this process's pid. The clean-up of old folders depends on that to tell
  // whether the server that made one is still running.
  EXPECT_TRUE(folder.filename().string().starts_with(build_folder_prefix(::getpid()))) << folder;
  // The end of the folder name differs from run to run, so it is replaced once it has been checked
  // and the rest can be compared exactly.
  args[2] = "FOLDER";
  EXPECT_EQ(args, (std::vector<std::string>{"build", "--workspace", "FOLDER", "--pipeline-id", "p1", "--out", "rel/app",
                                            "--secrets", "passphrase", "--duckdb", "/opt/duckdb"}));
  // Only the owner can enter the folder, so the pipeline in it is not open to other users while
  // the build runs.
  EXPECT_EQ(fake.seen("mode"), "700\n");
  // The name comes from the argument and wins over the document's own "daily orders".
  EXPECT_EQ(fake.seen("ws/repository.json"), "[\n  {\n    \"id\": \"p1\",\n    \"name\": \"nightly\",\n    \"type\": \"pipeline\"\n  }\n]");
  // The document as given, member order and unknown members kept.
  EXPECT_EQ(fake.seen("ws/pipelines/p1.json"), json_to_pretty(buildtool_pipeline()));
  // The tool's folder is gone; the checks above read the script's copy in seen/.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(BuildPipelineTool, DefaultsTheNameAndTheSecretsMode) {
  buildtool_fake fake("");
  Json pipeline = buildtool_pipeline();
  // With no name in the document and an empty one in the arguments, only the file name is left.
  // orders.v2.json gives orders.v2, since just the last extension is cut off.
  pipeline.erase("name");
  e2e::write_text(fake.dir.path() / "orders.v2.json", json_to_compact(pipeline));
  // An empty string, a number and null all count as no choice and give env. An unknown word is
  // refused instead, as the cases further down show.
  for (Json secrets : {Json(""), Json(5), Json(nullptr)}) {
    auto built = build_pipeline_with(
        Json{{"path", (fake.dir.path() / "orders.v2.json").string()}, {"out", "app"}, {"secrets", secrets}, {"name", ""}},
        fake.host());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(json_to_compact(*built.value()), R"({"ok":true,"out":"app","secrets":"env","log":""})");
    // The 11 arguments of a full call less --duckdb and its value.
    EXPECT_EQ(e2e::lines_of(fake.seen("args")).size(), 9u) << "no --duckdb without the argument";
    EXPECT_NE(fake.seen("ws/repository.json").find("\"name\": \"orders.v2\""), std::string::npos);
  }
}

// `name` becomes part of the gtest name, so it must be unique and made of letters, digits and
// underscores.
struct BuildRefusalCase {
  std::string name;
  std::string arguments;
  std::string error;  // the whole text, or its beginning when it ends in "..."
};

class BuildPipelineRefusal : public testing::TestWithParam<BuildRefusalCase> {};

TEST_P(BuildPipelineRefusal, StartsNothingAndWritesNothing) {
  buildtool_fake fake("");
  std::string text = GetParam().arguments;
  // Puts the valid document in place of the marker, which is 8 characters long. Such a case then
  // has only its other arguments to be refused for.
  if (auto at = text.find("PIPELINE"); at != std::string::npos) text.replace(at, 8, kBuildToolPipeline);
  auto outcome = build_pipeline_with(*parse_json_text(text), fake.host());
  ASSERT_FALSE(outcome);
  const std::string& want = GetParam().error;
  // A trailing "..." marks a beginning: the three dots are cut off and the rest must start the
  // error. Other texts must match whole.
  if (want.ends_with("..."))
    EXPECT_TRUE(outcome.error().starts_with(want.substr(0, want.size() - 3))) << outcome.error();
  else
    EXPECT_EQ(outcome.error(), want);
  // The script makes seen/ as its first act, so a missing folder shows that the runner was not
  // started.
  EXPECT_FALSE(fs::exists(fake.dir.path() / "seen"));
  EXPECT_TRUE(buildtool_folder_empty(fake.dir.path() / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildPipelineRefusal,
    testing::Values(
        BuildRefusalCase{"no_pipeline", R"({"out": "app"})", "provide either 'pipeline' (object) or 'path' (string)"},
        BuildRefusalCase{"invalid_pipeline_before_out", R"({"pipeline": {"nodes": 5}})", "not a valid pipeline: ..."},
        BuildRefusalCase{"empty_out", R"({"pipeline": PIPELINE, "out": ""})", "missing 'out' (output artifact path)"},
        BuildRefusalCase{"out_not_a_string", R"({"pipeline": PIPELINE, "out": 1})",
                         "missing 'out' (output artifact path)"},
        BuildRefusalCase{"secrets_in_capitals", R"({"pipeline": PIPELINE, "out": "app", "secrets": "ENV"})",
                         "secrets must be 'env' or 'passphrase'"},
        BuildRefusalCase{"secrets_unknown", R"({"pipeline": PIPELINE, "out": "app", "secrets": "vault"})",
                         "secrets must be 'env' or 'passphrase'"},
        BuildRefusalCase{"nul_in_out", R"({"pipeline": PIPELINE, "out": "a\u0000b"})",
                         "'out' holds a NUL character, which a command line cannot carry"}),
    [](const auto& info) { return info.param.name; });

struct BuildFailureCase {
  std::string name;
  std::string script;
  std::string error;
};

class BuildPipelineRunnerFailure : public testing::TestWithParam<BuildFailureCase> {};

// The script has already recorded the workspace when it fails, so the folder did exist and had to
// be removed on this way out too.
TEST_P(BuildPipelineRunnerFailure, ReportsTheRunnersWordsAndRemovesTheFolder) {
  buildtool_fake fake(GetParam().script);
  auto outcome = build_pipeline_with(Json{{"pipeline", buildtool_pipeline()}, {"out", "app"}}, fake.host());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), GetParam().error);
  EXPECT_TRUE(buildtool_folder_empty(fake.dir.path() / "tmp"));
}

// Standard error is used when it says something, otherwise standard output, trimmed in both cases.
// In the killed case the shell ends itself by signal ($$ is its own pid). It said nothing, so the
// message stops after the colon, as for a silent exit 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildPipelineRunnerFailure,
    testing::Values(
        BuildFailureCase{"complaint_on_stderr", "echo out; printf '\\n  no stub here  \\n' >&2; exit 1",
                         "sorbel-runner build failed: no stub here"},
        BuildFailureCase{"complaint_on_stdout_only", "echo '  only out '; exit 2", "sorbel-runner build failed: only out"},
        BuildFailureCase{"silent", "exit 1", "sorbel-runner build failed: "},
        BuildFailureCase{"killed", "kill -9 $$", "sorbel-runner build failed: "}),
    [](const auto& info) { return info.param.name; });

TEST(BuildPipelineTool, ARunnerThatCannotStartLeavesNoFolder) {
  buildtool_fake fake("");
  // Replaces the whole mode, so the execute bits are gone. The file is found but cannot be run,
  // and that fails with error 13 instead of falling back to another runner.
  fs::permissions(fake.runner, fs::perms::owner_read | fs::perms::owner_write);
  auto outcome = build_pipeline_with(Json{{"pipeline", buildtool_pipeline()}, {"out", "app"}}, fake.host());
  EXPECT_EQ(outcome.error(), "spawn sorbel-runner: Permission denied (os error 13)");
  EXPECT_TRUE(buildtool_folder_empty(fake.dir.path() / "tmp"));
}

// The runner is chosen in three steps: the file named by runner_env, then sorbel-runner beside the
// server, then the bare name. The test builds these up from the last step to the first.
TEST(BuildPipelineTool, FindsTheRunner) {
  e2e::TempDir dir;
  const fs::path server = dir.path() / "bin" / "sorbel-mcp";
  fs::create_directories(server.parent_path());
  e2e::write_text(dir.path() / "elsewhere", "");
  BuildPipelineHost host{.server_exe = server};
  EXPECT_EQ(find_build_runner(host), fs::path("sorbel-runner")) << "nothing anywhere: the name, for PATH";
  // A sorbel-runner.exe does not count, so the answer is still the bare name.
  e2e::write_text(server.parent_path() / "sorbel-runner.exe", "");
  EXPECT_EQ(find_build_runner(host), fs::path("sorbel-runner"));
  e2e::write_text(server.parent_path() / "sorbel-runner", "");
  EXPECT_EQ(find_build_runner(host), server.parent_path() / "sorbel-runner");
  // A path to a file that does not exist is passed over and the search goes on beside the server.
  host.runner_env = (dir.path() / "missing").string();
  EXPECT_EQ(find_build_runner(host), server.parent_path() / "sorbel-runner");
  // A lone 0xff byte is not valid UTF-8 and names no file; it is passed over in the same way.
  host.runner_env = std::string("\xff");
  EXPECT_EQ(find_build_runner(host), server.parent_path() / "sorbel-runner");
  // This file exists, so it wins over the one beside the server. It is empty and was not made
  // executable, so the search only asks whether it is there.
  host.runner_env = (dir.path() / "elsewhere").string();
  EXPECT_EQ(find_build_runner(host), dir.path() / "elsewhere");
  host.runner_env.reset();
  // Without a known server path there is no folder to look in, though the runner beside the old
  // path still exists.
  host.server_exe = std::unexpected(std::string("gone"));
  EXPECT_EQ(find_build_runner(host), fs::path("sorbel-runner"));
}

TEST(BuildPipelineTool, ClearsFoldersThatDeadServersLeft) {
  buildtool_fake fake("");
  const fs::path tmp = fake.dir.path() / "tmp";
  auto make = [&](const std::string& name, fs::perms perms) {
    // Each folder gets a file, so removing one has to take its contents with it.
    fs::create_directories(tmp / name);
    e2e::write_text(tmp / name / "repository.json", "[]");
    fs::permissions(tmp / name, perms);
  };
  // 2147483646 names no process; this test's own pid is alive.
  make(build_folder_prefix(2147483646) + "aaaaaa", fs::perms::owner_all);
  make(build_folder_prefix(::getpid()) + "bbbbbb", fs::perms::owner_all);
  // The pid is dead here too, but other users may write to this folder, unlike the private ones
  // the tool makes with mode 700. It is left alone.
  make(build_folder_prefix(2147483646) + "cccccc", fs::perms::owner_all | fs::perms::others_write);
  // The part where the pid belongs is "x", so no process can be looked up and the folder stays.
  make("sorbel-mcp-build-x-dddddd", fs::perms::owner_all);
  // An ordinary build does the clearing. Its own folder is removed as well and must not appear in
  // the list below.
  ASSERT_TRUE(build_pipeline_with(Json{{"pipeline", buildtool_pipeline()}, {"out", "app"}}, fake.host()));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  // Of the four folders only "aaaaaa" is gone: its pid is dead, its name has the right form and
  // only its owner could write to it.
  std::vector<std::string> kept{build_folder_prefix(2147483646) + "cccccc", build_folder_prefix(::getpid()) + "bbbbbb",
                                "sorbel-mcp-build-x-dddddd"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

}  // namespace
}  // namespace sorbel::mcp
