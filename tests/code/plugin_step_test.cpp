// External components written here as small /bin/sh and /usr/bin/python3 programs, run by the
// ext.* step against a real run database: the request they get, the tables and artifacts they
// leave, and every way a run can end.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/base/sha256.h"
#include "engine/code/exchange_files.h"
#include "engine/code/plugins/protocol.h"
#include "engine/code/plugins/runner.h"
#include "tests/code/code_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/delayed_stop.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::read_text;
using e2e::write_text;
using testing_support::ExecutorRun;
using testing_support::gone_soon;
using testing_util::stand_in_pid;

// A component folder with its manifest; `command` and `extra` fill the runtime and the rest.
void install(const fs::path& workspace, const std::string& dir, const std::string& id, const Json& command,
             const Json& extra = Json::object()) {
  // The id is independent of the folder name, which lets two folders declare the same id.
  Json manifest{{"id", id}, {"version", "1.2.0"}, {"runtime", {{"command", command}}}};
  // A time limit belongs under runtime and the other keys at the top level: {"timeoutSecs": 0}
  // lands as runtime.timeoutSecs, {"outputs": [...]} as outputs.
  for (const auto& [k, v] : extra.items()) {
    if (k == "timeoutSecs") manifest["runtime"][k] = v;
    else manifest[k] = v;
  }
  write_text(workspace / "components" / dir / "sorbel-component.json", manifest.dump());
}

Json ext_settings(const std::string& node, const std::string& id, std::optional<std::string> upstream,
                  Json props = Json::object()) {
  // A source has no upstream, and that is written as an explicit null, not as a missing key.
  return Json{{"node_id", node}, {"component_id", id},
              {"upstream", upstream ? Json(*upstream) : Json(nullptr)}, {"properties", std::move(props)}};
}

// Reads the request, reports progress, keeps ids below 3 (tagged) and rejects the rest through
// the duckdb program, and writes one artifact whose declared hash is upper-case with blanks.
constexpr const char* kSplitter = R"(import hashlib, json, os, subprocess, sys
raw = sys.stdin.read()
open('request.json', 'w').write(raw)
req = json.loads(raw)
print(json.dumps({"type": "progress", "rows": 2, "fraction": 0.5, "message": "half"}), flush=True)
print("some log text")
src = req["inputs"]["main"]
sql = ("COPY (SELECT *, 'kept' AS tag FROM read_parquet('%s') WHERE id < 3) TO '%s' (FORMAT PARQUET); "
       "COPY (SELECT * FROM read_parquet('%s') WHERE id >= 3) TO '%s' (FORMAT PARQUET);") % (src, req["output"], src, req["reject"])
subprocess.run([os.environ["SORBEL_TEST_DUCKDB"], "-c", sql], check=True)
open(os.path.join(req["artifactDir"], "report.txt"), "w").write("done")
digest = hashlib.sha256(b"done").hexdigest().upper()
print(json.dumps({"type": "result", "ok": False, "error": "superseded"}))
print("  " + json.dumps({"type": "result", "ok": True, "rows": 99, "artifacts": [
    {"uri": "report.txt", "hash": " " + digest + " ", "mediaType": "text/plain", "role": "report"}]}) + "\r")
)";

class PluginStep : public testing::Test {
 protected:
  // The splitter program reads this variable to find the duckdb program. It is set for the whole
  // test process, and the component sees it through its inherited environment.
  void SetUp() override {
    ::setenv("SORBEL_TEST_DUCKDB", testing_support::real_duckdb().c_str(), 1);
    workspace_ = run_.scratch().path() / "ws";
    fs::create_directories(workspace_);
  }
  // The node name is taken from the settings, so the two cannot disagree; settings without node_id
  // would throw. With an empty run id, artifacts go under "adhoc".
  Result<std::string> call(const Json& settings, std::string_view run_id = "") {
    return run_.call("run_plugin_component", settings, settings["node_id"].get<std::string>(),
                     workspace_.string(), run_id);
  }
  void seed_input() {
    // A successful query gives a JSON array and a failed one a string, so this catches a failed
    // CREATE. An ASSERT here only leaves the helper, and the calling test would still go on.
    ASSERT_TRUE(run_.rows("CREATE TABLE src AS SELECT range AS id, 'n' || range AS name FROM range(5)").is_array());
  }
  ExecutorRun run_;
  fs::path workspace_;
};

TEST_F(PluginStep, RunsTheComponentOverTheInputAndLandsOutputRejectsAndArtifacts) {
  seed_input();
  // The command names main.py without a path, and the program writes request.json the same way.
  // Both work because a component runs with its own folder as the working directory.
  write_text(workspace_ / "components" / "splitter" / "main.py", kSplitter);
  install(workspace_, "splitter", "ext.splitter", Json::array({"/usr/bin/python3", "main.py"}),
          Json{{"outputs", Json::array({Json{{"name", "main"}}})}});

  auto r = call(ext_settings("out", "ext.splitter", "src", Json{{"limit", 3}}), "run-7");
  ASSERT_TRUE(r) << r.error().display();
  // The component claims 99 rows, but the summary says 3, the number that landed: ids 0 to 2 are
  // kept and 3 and 4 rejected. Its first result line reports a failure, so this success also shows
  // that the last result line counts.
  EXPECT_EQ(*r, "ext.splitter: 3 row(s) -> out, 2 rejected, 1 artifact(s)");
  EXPECT_EQ(run_.rows("SELECT id, tag FROM out ORDER BY id"),
            Json::parse(R"([{"id":0,"tag":"kept"},{"id":1,"tag":"kept"},{"id":2,"tag":"kept"}])"));
  EXPECT_EQ(run_.rows("SELECT id, name FROM out__reject ORDER BY id"),
            Json::parse(R"([{"id":3,"name":"n3"},{"id":4,"name":"n4"}])"));

  // The request: compact, no line end, its eleven keys in protocol order.
  const std::string raw = read_text(workspace_ / "components" / "splitter" / "request.json");
  EXPECT_FALSE(raw.ends_with('\n'));
  const Json request = Json::parse(raw);
  // Collected in document order, because comparing the objects would not test the order of the
  // keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : request.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "protocol", "component", "version", "properties", "format",
                                            "inputs", "output", "artifactDir", "reject", "runId"}));
  EXPECT_EQ(request["phase"], "execute");
  EXPECT_EQ(request["version"], "1.2.0");
  EXPECT_EQ(request["format"], "parquet");  // the arrow extension cannot be had here
  EXPECT_EQ(request["properties"], Json::parse(R"({"limit":3})"));
  EXPECT_EQ(request["runId"], "run-7");
  // The folder is made of the run id and the node name, so runs and nodes do not share artifacts.
  const fs::path artifact_dir = workspace_ / "artifacts" / "run-7" / "out";
  EXPECT_EQ(request["artifactDir"], artifact_dir.string());

  // Exchange files are gone; the artifact stays and is recorded with its real hash and size.
  EXPECT_FALSE(fs::exists(request["inputs"]["main"].get<std::string>()));
  EXPECT_FALSE(fs::exists(request["output"].get<std::string>()));
  EXPECT_FALSE(fs::exists(request["reject"].get<std::string>()));
  // The list is shared through the run context and guarded by this mutex. The lock is held to the
  // end of the test because the reference taken below points into the list.
  std::lock_guard lock(run_.ctx().component_artifacts->mu);
  ASSERT_EQ(run_.ctx().component_artifacts->value.size(), 1u);
  const ArtifactRef& artifact = run_.ctx().component_artifacts->value.front();
  EXPECT_EQ(artifact.node, "out");
  // The component declared the relative "report.txt"; the record holds the full path.
  EXPECT_EQ(artifact.uri, (artifact_dir / "report.txt").string());
  // The declared hash was upper-case with blanks around it. It is accepted, and the record holds
  // the form sha256_hex gives.
  EXPECT_EQ(artifact.sha256, sha256_hex("done"));
  EXPECT_EQ(artifact.sizeBytes, 4u);
  EXPECT_EQ(artifact.mediaType, "text/plain");
  EXPECT_EQ(artifact.role, "report");
}

TEST_F(PluginStep, ASourceWithoutOutputPortsReportsItsRowsAndTheFirstFolderWins) {
  // Two folders declare one id: the one whose name sorts first in byte order runs.
  install(workspace_, "b-tool", "ext.dup", Json::array({"/bin/sh", "-c", "cat >/dev/null; echo '{\"ok\":true,\"rows\":2}'"}));
  // Installed second and still chosen, so the order of creation does not matter. The reported row
  // count, 1 instead of 2, tells which folder ran.
  install(workspace_, "A-tool", "ext.dup", Json::array({"/bin/sh", "-c", "cat >/dev/null; echo '{\"ok\":true,\"rows\":1}'"}));
  auto r = call(ext_settings("dup", "ext.dup", std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  // No outputs, no relation: the summary says so to the run, which then counts nothing.
  EXPECT_EQ(*r, "\x01norelation\x01" "ext.dup: 1 row(s) delivered");
  // Asking for a table that does not exist gives the error as a string.
  EXPECT_TRUE(run_.table("dup__reject").is_string()) << "no reject table without input or outputs";
  EXPECT_FALSE(fs::exists(workspace_ / "artifacts" / "adhoc" / "dup")) << "an empty artifact folder is removed";
}

TEST_F(PluginStep, PolicyAndInstallationAreCheckedFirst) {
  // This component never reads its request. The allowed call at the end still succeeds, so leaving
  // standard input unread is not a failure.
  install(workspace_, "tool", "ext.vendor.tool", Json::array({"/bin/sh", "-c", "echo '{\"ok\":true}'"}));
  auto missing = call(ext_settings("n", "ext.other", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Config);
  EXPECT_EQ(missing.error().message(), "ext.other is not installed in this workspace (looked in components/)");

  // One pattern covers everything under ext.vendor. and the other names the component exactly;
  // both must give the same refusal. The policy is rewritten between calls, so each call has to
  // read it anew.
  for (const char* deny : {"ext.vendor.*", "ext.vendor.tool"}) {
    write_text(workspace_ / ".sorbel" / "policy.yaml", std::string("components:\n  deny:\n    - \"") + deny + "\"\n");
    auto r = call(ext_settings("n", "ext.vendor.tool", std::nullopt));
    ASSERT_FALSE(r) << deny;
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_EQ(r.error().message(),
              "policy does not allow the component ext.vendor.tool. An external component runs code this workspace "
              "did not write, so it is refused unless it is named.");
  }
  // "ext.vendor.toolbox" merely starts with the component's id. It must not deny ext.vendor.tool,
  // since an entry without a star matches only the full id.
  write_text(workspace_ / ".sorbel" / "policy.yaml", "components:\n  deny:\n    - ext.vendor.toolbox\n");
  EXPECT_TRUE(call(ext_settings("n", "ext.vendor.tool", std::nullopt)));
}

// A null script stands for a program that does not exist. A null error means the text depends on a
// path, a hash or the system's wording, and the test body checks it by the case's name.
struct EndCase {
  const char* name;
  const char* script;  // /bin/sh -c text; the request is on standard input
  Json extra;
  const char* error;   // the Other error's text
};

TEST_F(PluginStep, EachWayARunFailsHasItsText) {
  // In the first two cases the component answers ok and then exits non-zero: the exit status wins,
  // and the trimmed standard error becomes the message if there is any. A result without an ok key
  // counts as failed. The wrong_hash script writes through a relative path into artifacts/adhoc/t,
  // which works only because the step makes that folder before the component starts.
  const EndCase cases[] = {
      {"stderr_trimmed", "cat >/dev/null; echo '{\"ok\":true}'; echo '  boom  ' >&2; exit 1", Json::object(), "ext.t: boom"},
      {"nonzero_silent", "cat >/dev/null; echo '{\"ok\":true}'; exit 2", Json::object(), "ext.t: exited non-zero with no message"},
      {"no_result", "cat >/dev/null; echo '{\"type\":\"progress\",\"rows\":1}'", Json::object(),
       "ext.t: did not answer with a control message. stderr: "},
      {"not_ok", "cat >/dev/null; echo '{\"type\":\"result\"}'", Json::object(), "ext.t: the component reported a failure"},
      {"error_text", "cat >/dev/null; echo '{\"type\":\"result\",\"ok\":false,\"error\":\"bad input\"}'", Json::object(),
       "ext.t: bad input"},
      {"no_output", "cat >/dev/null; echo '{\"ok\":true}'", Json{{"outputs", Json::array({Json{{"name", "main"}}})}},
       nullptr},
      {"blank_uri", "cat >/dev/null; echo '{\"ok\":true,\"artifacts\":[{\"uri\":\"  \"}]}'", Json::object(),
       "ext.t: an artifact was declared with no uri"},
      {"missing_artifact", "cat >/dev/null; echo '{\"ok\":true,\"artifacts\":[{\"uri\":\"gone.bin\"}]}'", Json::object(),
       nullptr},
      {"wrong_hash", "cat >/dev/null; printf x > \"$PWD/../../artifacts/adhoc/t/x.bin\"; echo '{\"ok\":true,\"artifacts\":[{\"uri\":\"x.bin\",\"hash\":\"00\"}]}'",
       Json::object(), nullptr},
      {"no_program", nullptr, Json::object(), nullptr},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(workspace_ / "components");
    // The missing program fails at the start itself, before any script could answer.
    const Json command = c.script ? Json::array({"/bin/sh", "-c", c.script}) : Json::array({"no-such-component-program"});
    install(workspace_, "t", "ext.t", command, c.extra);
    auto r = call(ext_settings("t", "ext.t", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    const std::string& text = r.error().message();
    // The names are wrapped in std::string below because == on two char pointers would compare
    // addresses, not text.
    if (c.error != nullptr) {
      EXPECT_EQ(text, c.error);
    } else if (std::string(c.name) == "no_output") {
      // Only the start is compared, as the path that follows differs from run to run.
      EXPECT_TRUE(text.starts_with("ext.t said it succeeded but wrote no output at ")) << text;
    } else if (std::string(c.name) == "missing_artifact") {
      EXPECT_TRUE(text.starts_with("ext.t: artifact \"gone.bin\" was declared and cannot be read: No such file")) << text;
    } else if (std::string(c.name) == "wrong_hash") {
      // The file holds the single letter x, so the real hash is computed here while the declared
      // one is 00.
      EXPECT_EQ(text, "ext.t: artifact \"x.bin\" was declared with hash 00 and hashes to " + sha256_hex("x")) << text;
    } else {
      EXPECT_EQ(text, "ext.t: cannot start \"no-such-component-program\": No such file or directory (os error 2)");
    }
  }
}

// An artifact is a regular file inside the artifact folder, links followed, hashed as it is
// read: a device, a pipe, a folder or a file elsewhere on the machine is refused before it is
// read, and so is a file past the size limit.
TEST(PluginArtifacts, OnlyRegularFilesInsideTheFolderAreRead) {
  e2e::TempDir dir;
  const fs::path folder = dir.path() / "artifacts";
  write_text(folder / "report.txt", "done");
  write_text(dir.path() / "elsewhere.txt", "secret");
  fs::create_directories(folder / "sub");
  fs::create_symlink(folder / "report.txt", folder / "link-inside");
  // Reading this device never ends, so a check that hashed it before looking at what it is would
  // hang.
  fs::create_symlink("/dev/zero", folder / "zeros");
  fs::create_symlink(dir.path() / "elsewhere.txt", folder / "link-outside");
  // Nothing writes to this pipe, and an ordinary blocking open for reading waits for a writer. The
  // kind of file therefore has to be known before such an open.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  {
    // Sparse: past the limit without taking the room.
    std::FILE* big = std::fopen((folder / "big.bin").c_str(), "wb");
    ASSERT_NE(big, nullptr);
    // 2 << 30 is 2147483648, the limit itself, so the file is exactly one byte too long. The
    // 64-bit type is needed because the shift would not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(::fileno(big), (std::int64_t{2} << 30) + 1), 0);
    std::fclose(big);
  }
  struct Case {
    const char* name;
    std::string uri;
    std::string error;  // empty: accepted
  };
  const std::string outside = " is outside the artifact folder " + folder.string() +
                              ": an artifact must be a file the component wrote there";
  // The place is checked before the kind: "zeros" leads to a device, yet it is refused as outside
  // the folder, because its resolved target is what counts. The message still quotes the uri as
  // the component gave it. An absolute path is fine as long as it ends up inside.
  const Case cases[] = {
      {"file_inside", "report.txt", ""},
      {"absolute_inside", (folder / "report.txt").string(), ""},
      {"link_to_a_file_inside", "link-inside", ""},
      {"a_device", "/dev/zero", "artifact \"/dev/zero\"" + outside},
      {"link_to_a_device", "zeros", "artifact \"zeros\"" + outside},
      {"link_out_of_the_folder", "link-outside", "artifact \"link-outside\"" + outside},
      {"climbing_out", "../elsewhere.txt", "artifact \"../elsewhere.txt\"" + outside},
      {"a_pipe", "pipe", "artifact \"pipe\" is not a regular file"},
      {"a_folder", "sub", "artifact \"sub\" is not a regular file"},
      {"past_the_limit", "big.bin", "artifact \"big.bin\" was declared and cannot be read: larger than 2147483648 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin::Artifact artifact;
    // No hash is declared, which is allowed; the check fills in the one it computed.
    artifact.uri = c.uri;
    auto checked = plugin::check_plugin_artifacts(folder.string(), {artifact});
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      ASSERT_EQ(checked->size(), 1u);
      // The three accepted forms, relative, absolute and linked, all lead to report.txt, so one
      // hash and a size of 4 fit them all.
      EXPECT_EQ((*checked)[0].hash, sha256_hex("done"));
      EXPECT_EQ((*checked)[0].bytes, 4u);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// Through the step: the failure names the component and the artifact.
TEST_F(PluginStep, AnArtifactOutsideItsFolderFailsTheNode) {
  install(workspace_, "t", "ext.t",
          Json::array({"/bin/sh", "-c", "cat >/dev/null; echo '{\"ok\":true,\"artifacts\":[{\"uri\":\"/dev/zero\"}]}'"}));
  auto r = call(ext_settings("t", "ext.t", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(r.error().message().starts_with("ext.t: artifact \"/dev/zero\" is outside the artifact folder "))
      << r.error().message();
}

TEST_F(PluginStep, TheTimeLimitStopsTheComponent) {
  // A limit of 0 means no time at all, not "no limit". The component would sleep for 30 seconds,
  // so returning within 3 shows that it was stopped and not waited for.
  install(workspace_, "slow", "ext.slow", Json::array({"/bin/sh", "-c", "cat >/dev/null; sleep 30"}),
          Json{{"timeoutSecs", 0}});
  const auto start = Clock::now();
  auto r = call(ext_settings("slow", "ext.slow", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ext.slow: did not finish within 0s");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// A component that floods its standard output with (empty, so unprinted) progress lines and leaves a child of its own
// running: cancel is still seen at once, and the whole process group goes.
TEST_F(PluginStep, CancelStopsAFloodingComponentAndItsChildren) {
  // The shell writes the process id of its background sleep here, which is how the test can later
  // look for that child.
  const fs::path pid_file = run_.scratch().path() / "bg.pid";
  install(workspace_, "flood", "ext.flood",
          Json::array({"/bin/sh", "-c",
                       "cat >/dev/null; sleep 30 & echo $! > '" + pid_file.string() +
                           "'; while :; do echo '{\"type\":\"progress\"}'; done"}));
  // Declared outside the block because the result is examined after the thread has been joined.
  // The empty success is only a placeholder.
  Result<std::string> r = std::string();
  Clock::time_point stopped_at;
  {
    // Waits up to 5 seconds (500 times 10 ms) for the process id to appear, so the cancel does not
    // arrive before the child exists. The flag is set even if the id never shows up, which keeps
    // the test from running on.
    std::thread stop([&] {
      for (int i = 0; i < 500 && stand_in_pid(pid_file) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Gives the flood time to get going, so that the cancel has to compete with a steady stream
      // of lines.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Taken before the flag is set, so the measured time covers the whole reaction.
      stopped_at = Clock::now();
      run_.ctx().cancel->store(true);
    });
    r = call(ext_settings("flood", "ext.flood", std::nullopt));
    // Taken before the join, or the time spent waiting for the thread would be counted too. The
    // join must still come before stopped_at is read, because the other thread writes it.
    const auto returned_at = Clock::now();
    stop.join();
    EXPECT_LT(returned_at - stopped_at, std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  const pid_t background = stand_in_pid(pid_file);
  // Zero means no process id was read, and the check for the child would then prove nothing.
  ASSERT_GT(background, 0);
  EXPECT_TRUE(gone_soon(background)) << "the component's child outlived the step";
}

// A component that answers and exits but leaves a process holding its output: the answer
// counts at once, and the leftover goes with the component's group.
TEST_F(PluginStep, ALeftoverProcessDoesNotHoldUpTheStep) {
  const fs::path pid_file = run_.scratch().path() / "left.pid";
  // The background sleep inherits the component's standard output and keeps it open for 30 seconds
  // after the shell has exited. A step that read until the end of that output would wait just as
  // long.
  install(workspace_, "left", "ext.left",
          Json::array({"/bin/sh", "-c",
                       "cat >/dev/null; sleep 30 & echo $! > '" + pid_file.string() +
                           "'; echo '{\"ok\":true,\"rows\":4}'"}));
  const auto start = Clock::now();
  auto r = call(ext_settings("left", "ext.left", std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  // The literal is split because a hex escape takes every hex digit that follows: joined up, \x01
  // and the e of "ext" would be read as \x01e. With no table landed, the count of 4 is the
  // component's own.
  EXPECT_EQ(*r, "\x01norelation\x01" "ext.left: 4 row(s) delivered");
  // Well below the 30 seconds of the sleep, so the step did not wait for the leftover.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  const pid_t leftover = stand_in_pid(pid_file);
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(gone_soon(leftover));
}

struct ReplyCase {
  const char* name;
  const char* line;
  const char* kind;  // "none", "progress" or "result"
};

TEST(PluginReply, LinesAreClassifiedAsTheProtocolSays) {
  // An ok key makes a line a result whatever its type says, while a line of type result needs no
  // ok key. A key that is present with the wrong kind of value, such as a null ok or a negative
  // row count, spoils the whole line instead of being skipped. When a key occurs twice the later
  // one counts, so progress followed by result reads as a result.
  const ReplyCase cases[] = {
      {"progress", R"({"type":"progress","rows":10,"fraction":0.5})", "progress"},
      {"negative_rows", R"({"type":"progress","rows":-1})", "none"},
      {"rows_as_text", R"({"type":"progress","rows":"10"})", "none"},
      {"ok_only", R"({"ok":true})", "result"},
      {"other_type_with_ok", R"({"type":"done","ok":true})", "result"},
      {"other_type_without_ok", R"({"type":"done"})", "none"},
      {"result_alone", R"({"type":"result"})", "result"},
      {"ok_null", R"({"type":"result","ok":null})", "none"},
      {"artifacts_null", R"({"type":"result","ok":true,"artifacts":null})", "none"},
      {"artifact_without_uri", R"({"type":"result","ok":true,"artifacts":[{"hash":"ab"}]})", "none"},
      {"blanks_and_cr", "   {\"ok\":true}\r", "result"},
      {"later_key_counts", R"({"type":"progress","type":"result","ok":true})", "result"},
      {"free_text", "hello", "none"},
      {"trailing_text", R"({"ok":true} more)", "none"},
      {"array", "[1]", "none"},
  };
  for (const ReplyCase& c : cases) {
    const plugin::PluginReply reply = plugin::read_plugin_reply(c.line);
    // Whatever is neither progress nor a response counts as "none", which is how plain log text on
    // standard output passes without harm.
    const char* kind = std::holds_alternative<plugin::Progress>(reply)   ? "progress"
                       : std::holds_alternative<plugin::Response>(reply) ? "result"
                                                                         : "none";
    EXPECT_STREQ(kind, c.kind) << c.name;
  }
  // A missing ok reads as false and the error stays unset, so the step has to supply its own text,
  // "the component reported a failure".
  auto result = std::get<plugin::Response>(plugin::read_plugin_reply(R"({"type":"result"})"));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error);
}

TEST(ExchangeFiles, FormatsNamesAndLiterals) {
  using V = std::vector<std::string>;
  // The first known name in the component's list wins, so parquet is taken here although arrow is
  // available. Case and surrounding blanks do not matter, and unknown names like feather are
  // passed over.
  EXPECT_EQ(choose_interchange(V{"Parquet", "arrow"}, true), "parquet");
  EXPECT_EQ(choose_interchange(V{" ARROW "}, true), "arrow");
  // The second argument tells whether arrow can be used. Without it even a component that lists
  // nothing but arrow gets parquet, the same as for an empty list.
  EXPECT_EQ(choose_interchange(V{" ARROW "}, false), "parquet");
  EXPECT_EQ(choose_interchange(V{"feather", "arrow"}, true), "arrow");
  EXPECT_EQ(choose_interchange(V{}, true), "parquet");

  // The blank, the slash and the accented letter each become one underscore. The letter takes two
  // bytes in UTF-8 but gives a single underscore, so the replacement goes by character.
  const auto files = exchange_file_paths("/w/run.duckdb", "load orders/1\u00e9");
  EXPECT_EQ(files[0], fs::path("/w/run.duckdb.py-in-load_orders_1_.json"));
  EXPECT_EQ(files[1], fs::path("/w/run.duckdb.py-out-load_orders_1_.json"));
  EXPECT_EQ(files[2], fs::path("/w/run.duckdb.py-load_orders_1_.py"));

  // Backslashes become forward slashes and the single quote is doubled, but no quotes are put
  // around the result.
  const std::string literal = sql_path_literal("C:\\data\\o'brien\\x.parquet");
  EXPECT_EQ(literal, "C:/data/o''brien/x.parquet");
  // The surrounding quotes are added here, so the path handed in must already be escaped; a raw
  // o'brien would end the SQL string early.
  EXPECT_EQ(interchange_read_expr("parquet", literal), "read_parquet('C:/data/o''brien/x.parquet')");
  // The Arrow statements as text: DuckDB's arrow extension cannot be installed here.
  const InterchangeFormat& arrow = interchange_format("arrow");
  EXPECT_EQ(interchange_read_expr("arrow", "/w/x.arrows"), "read_arrow('/w/x.arrows')");
  // The prefix carries its own semicolon and trailing blank, so it can be put straight in front of
  // a COPY statement.
  EXPECT_EQ(std::string(arrow.prefix) + "COPY (SELECT 1) TO '/w/x.arrows' (" + std::string(arrow.copy_option) + ");",
            "LOAD arrow; COPY (SELECT 1) TO '/w/x.arrows' (FORMAT ARROWS);");
  EXPECT_EQ(arrow.extension, "arrows");
}

}  // namespace
}  // namespace sorbel
