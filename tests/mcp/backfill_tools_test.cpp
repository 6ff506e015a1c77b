// The backfill tool on temporary workspaces: its argument errors, dry runs, a created backfill
// with a failing day that a retry completes, the repair of slices a dead owner left running,
// cancelling, and one call through the real sorbel-mcp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/runs/backfill_tools.h"
#include "mcp/tools/args.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// Each day reads <ws>/in-<day>.csv, so a day whose file is missing fails until the file is there.
std::string backfill_daily_pipeline(const fs::path& ws) {
  // The folder is pasted into the JSON text unescaped, so its path must hold no quote or
  // backslash. ${partition_key} stays literal here and is filled in for each slice: the slice of
  // 2024-01-01 reads in-2024-01-01.csv and writes out-2024-01-01.csv.
  const std::string dir = ws.string();
  // The defaults lead to no file that a test writes: a run that kept k as its key would look for
  // in-k.csv and fail. A succeeded slice therefore shows that its own key reached the paths.
  return R"({"parameters": {"window_start": {"default": "x"}, "window_end": {"default": "y"},
                "partition_key": {"default": "k"}},
 "partition": {"type": "time", "cadence": "day"},
 "nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": ")" + dir + R"(/in-${partition_key}.csv"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")" + dir + R"(/out-${partition_key}.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
}

// A workspace holding the daily pipeline as daily.json.
class BackfillToolWorkspace : public testing::Test {
 protected:
  // Drops a SORBEL_ENVIRONMENT inherited from the shell, so the tests start from the same
  // environment wherever they run. It is not put back afterwards.
  void SetUp() override {
    ::unsetenv("SORBEL_ENVIRONMENT");
    e2e::write_text(ws() / "daily.json", backfill_daily_pipeline(ws()));
  }
  const fs::path& ws() const { return dir_.path(); }
  // The call's arguments: `extra` with the workspace and the test build's DuckDB program added.
  Json backfill_args(std::string_view extra) const {
    // The text must be valid JSON, as the parse result is dereferenced unchecked. The two members
    // are set after the parse, so they replace any of the same name in `extra`.
    Json a = *parse_json_text(extra);
    a["workspace"] = ws().string();
    a["duckdb"] = e2e::duckdb_bin().string();
    return a;
  }
  // For calls that must succeed. A failure is recorded with the tool's error text and a null Json
  // comes back, so the test goes on. It uses EXPECT because gtest's ASSERT macros return without a
  // value and cannot stand in a function that returns one.
  Json backfill_ok(std::string_view extra) const {
    auto outcome = backfill_tool(backfill_args(extra));
    EXPECT_TRUE(outcome.has_value()) << extra << ": " << (outcome ? "" : outcome.error());
    return outcome ? *outcome.value() : Json();
  }
  // Reads the file itself instead of asking the tool's status action, so a reply can be compared
  // with what is really on disk.
  Json stored_backfill(const std::string& id) const {
    return *parse_json_text(e2e::read_text(ws() / ".sorbel" / "backfills" / (id + ".json")));
  }
  // Writes a record straight to disk, which lets a test start from states that a normal run would
  // not leave. `partitions` is the text of a JSON array. `pid` is either empty or a whole member
  // with its leading comma, such as `, "pid": 1`, because it is pasted right behind maxConcurrent.
  void put_backfill(const std::string& id, const std::string& partitions, const std::string& pid) const {
    e2e::write_text(ws() / ".sorbel" / "backfills" / (id + ".json"),
                    R"({"id": ")" + id + R"(", "pipeline": "daily", "pipelinePath": ")" + (ws() / "daily.json").string() +
                        R"(", "createdAt": "2024-02-01T00:00:00+00:00", "maxConcurrent": 2)" + pid +
                        R"(, "partitions": )" + partitions + "}");
  }
  // gtest makes a new fixture object for each test, so each one gets its own folder and sees no
  // records of another.
  e2e::TempDir dir_;
};

// Keeps the order of the partitions array, so the expected lists can be matched to the slices by
// position. Each entry must have a string `state`; get throws on another type.
std::vector<std::string> backfill_slice_states(const Json& record) {
  std::vector<std::string> states;
  for (const Json& s : record["partitions"]) states.push_back(s["state"].get<std::string>());
  return states;
}

// The first wrong argument decides the message: {} lacks both workspace and action, and the
// workspace is what gets named. "Create" shows that actions are matched with their case. An id
// becomes the file name <id>.json in the backfills folder, so one with a slash is refused before
// it can lead to another folder.
TEST(BackfillToolArgs, RefusalsNameWhatIsMissingOrWrong) {
  e2e::TempDir dir;
  const std::string ws = dir.path().string();
  struct Case {
    std::string args, error;
  } cases[] = {
      {"{}", "missing 'workspace'"},
      {R"({"workspace": "", "action": "status"})", "missing 'workspace'"},
      {R"({"workspace": 5, "action": "status"})", "missing 'workspace'"},
      {R"({"workspace": "WS"})", "missing 'action'"},
      {R"({"workspace": "WS", "action": ""})", "missing 'action'"},
      {R"({"workspace": "WS", "action": "Create"})", "unknown action Create - expected create, status, retry or cancel"},
      {R"({"workspace": "WS", "action": "create", "from": "2024-01-01"})", "missing 'path'"},
      {R"({"workspace": "WS", "action": "retry"})", "missing 'id'"},
      {R"({"workspace": "WS", "action": "cancel", "id": ""})", "missing 'id'"},
      {R"({"workspace": "WS", "action": "status", "id": "../../etc/passwd"})",
       R"(backfill id "../../etc/passwd" is not a plain file name)"},
      {R"({"workspace": "WS", "action": "cancel", "id": "a/b"})", R"(backfill id "a/b" is not a plain file name)"},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    // Replaces the first WS only, so a case may use the marker once. Cases without it, such as {}
    // or the empty workspace, go in as written.
    if (auto at = args.find("WS"); at != std::string::npos) args.replace(at, 2, ws);
    auto outcome = backfill_tool(*parse_json_text(args));
    // Ends the test here on an unexpected success, because the next line reads an error that would
    // not exist.
    ASSERT_FALSE(outcome.has_value()) << c.args;
    EXPECT_EQ(outcome.error(), c.error) << c.args;
  }
  // None of the refused calls wrote a record.
  EXPECT_FALSE(fs::exists(dir.path() / ".sorbel" / "backfills"));
}

// The type of the JSON number counts, not only its value: 8.0 is parsed as a floating-point number
// and gives nothing, while 8 gives 8. The last case is 2^64 - 1, the largest value that fits, and
// must come through without the rounding a double would bring. An array has no member "n", so it
// gives nothing instead of failing.
TEST(BackfillToolArgs, OnlyANonNegativeIntegerCountsAsACount) {
  struct Case {
    const char* args;
    std::optional<std::uint64_t> want;
  } cases[] = {{R"({"n": 8})", 8},      {R"({"n": 0})", 0},   {R"({"n": -1})", std::nullopt},
               {R"({"n": 2.5})", std::nullopt}, {R"({"n": 8.0})", std::nullopt},
               {R"({"n": "8"})", std::nullopt}, {R"({"n": null})", std::nullopt}, {"[8]", std::nullopt},
               {R"({"n": 18446744073709551615})", 18446744073709551615ull}};
  // Both sides are optionals, so a count of 0 and an absent count are told apart.
  for (const auto& c : cases) EXPECT_EQ(unsigned_arg(*parse_json_text(c.args), "n"), c.want) << c.args;
}

// Both ends of the range belong to it: from 2024-01-01 to 2024-01-03 gives three keys, not two.
TEST_F(BackfillToolWorkspace, DryRunListsTheKeysAndWritesNothing) {
  Json args = backfill_args(R"({"action": "create", "from": "2024-01-01", "to": "2024-01-03", "dryRun": true})");
  args["path"] = (ws() / "daily.json").string();
  auto outcome = backfill_tool(args);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // Comparing the text pins the order of the members as well as their values.
  EXPECT_EQ(json_to_compact(**outcome), R"({"dryRun":true,"partitions":["2024-01-01","2024-01-02","2024-01-03"],"count":3})");
  EXPECT_FALSE(fs::exists(ws() / ".sorbel"));

  // The planner's refusals come back as they are, naming the file.
  e2e::write_text(ws() / "plain.json", R"({"nodes": [], "edges": []})");
  // args still holds dryRun and the January range, so the file is the only difference from the
  // call that worked.
  args["path"] = (ws() / "plain.json").string();
  EXPECT_EQ(backfill_tool(args).error(),
            (ws() / "plain.json").string() + " declares no `partition`, so there is nothing to slice it by");
  args["path"] = (ws() / "daily.json").string();
  // The file can be sliced again, and only the range is wrong, as it now runs backwards. The
  // message speaks of --from and --to, the command line's spelling, though the arguments are
  // called from and to.
  args["from"] = "2024-01-05";
  args["to"] = "2024-01-01";
  EXPECT_EQ(backfill_tool(args).error(), "--to 2024-01-01 is before --from 2024-01-05");
  args["path"] = (ws() / "missing.json").string();
  // Only the start is compared, so the test does not depend on the wording of the reason behind
  // the file name.
  EXPECT_TRUE(backfill_tool(args).error().starts_with((ws() / "missing.json").string() + ": ")) << backfill_tool(args).error();
  // Checked again at the end, so neither the dry run nor the refusals after it left a folder
  // behind.
  EXPECT_FALSE(fs::exists(ws() / ".sorbel"));
}

// The failing day sits in the middle on purpose of the check: 2024-01-02 has no input file, so the
// third slice can only succeed if one failure does not end the run. The second half supplies that
// file and follows the same record through a retry.
TEST_F(BackfillToolWorkspace, CreateRunsTheSlicesAndRetryCompletesTheFailedOne) {
  e2e::write_text(ws() / "in-2024-01-01.csv", "id\n1\n");
  e2e::write_text(ws() / "in-2024-01-03.csv", "id\n3\n");
  // A dryRun that is not the literal true does not count: the backfill is created and run.
  Json args = backfill_args(R"({"action": "create", "from": "2024-01-01", "to": "2024-01-03",
                                "dryRun": "true", "maxConcurrent": 2})");
  args["path"] = (ws() / "daily.json").string();
  // A failed slice makes the call an error that counts the failures and names the first, with
  // the record after it.
  auto created = backfill_tool(args);
  // The error text has two parts, split by its first newline: a summary for the reader and then
  // the record as JSON. The checks below take them apart in that order.
  ASSERT_FALSE(created.has_value());
  const std::string& text = created.error();
  const std::string first_line = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first_line.starts_with("backfill bf-daily-")) << first_line;
  EXPECT_NE(first_line.find(": 1 of 3 slices failed (first 2024-01-02: "), std::string::npos) << first_line;
  EXPECT_TRUE(first_line.ends_with("; the record is kept, and action=retry runs the failed slices again")) << first_line;
  // If there were no newline, npos + 1 would wrap round to 0 and the whole text, summary included,
  // would go to the parser.
  const Json record = *parse_json_text(text.substr(text.find('\n') + 1));
  const std::string id = record["id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("bf-daily-")) << id;
  // The states stand in the order of the days, though two slices may run at a time and finish in
  // another order.
  EXPECT_EQ(backfill_slice_states(record), (std::vector<std::string>{"succeeded", "failed", "succeeded"}));
  EXPECT_TRUE(record["partitions"][1]["error"].is_string());
  EXPECT_EQ(record["maxConcurrent"], 2);
  // The pid names the process that owns a backfill in progress, so it must be gone from the record
  // once the call has ended.
  EXPECT_FALSE(record.contains("pid"));
  // The result is the record as stored, and the slices' outputs are there.
  EXPECT_EQ(stored_backfill(id), record);
  EXPECT_TRUE(fs::exists(ws() / "out-2024-01-03.csv"));

  // A key that is not failed re-queues nothing, runs nothing and leaves the record alone.
  const std::string before = e2e::read_text(ws() / ".sorbel" / "backfills" / (id + ".json"));
  // `partition` narrows the retry to one key. 2024-01-02 is still failed at this point, yet the
  // answer is 0, because the key asked for has succeeded.
  EXPECT_EQ(json_to_compact(backfill_ok(R"({"action": "retry", "id": ")" + id + R"(", "partition": "2024-01-01"})")),
            R"({"retried":0,"note":"nothing was failed or interrupted"})");
  // Compares the file's text and not the parsed record, so even a rewrite that changed only
  // spacing would be noticed.
  EXPECT_EQ(e2e::read_text(ws() / ".sorbel" / "backfills" / (id + ".json")), before);

  // The missing input is the one thing that changes between the two runs, so it alone explains why
  // the slice now succeeds.
  e2e::write_text(ws() / "in-2024-01-02.csv", "id\n2\n");
  Json retried = backfill_ok(R"({"action": "retry", "id": ")" + id + R"("})");
  EXPECT_EQ(retried["retried"], 1);
  EXPECT_EQ(backfill_slice_states(retried["backfill"]), (std::vector<std::string>{"succeeded", "succeeded", "succeeded"}));
  // The create made attempt 1 and the retry made attempt 2. The old error must go as well, or a
  // succeeded slice would still carry the reason of its earlier failure.
  EXPECT_EQ(retried["backfill"]["partitions"][1]["attempts"], 2);
  EXPECT_FALSE(retried["backfill"]["partitions"][1].contains("error"));
  EXPECT_TRUE(fs::exists(ws() / "out-2024-01-02.csv"));

  // status: the record as stored, and every record of the workspace (an empty id counts as none).
  EXPECT_EQ(backfill_ok(R"({"action": "status", "id": ")" + id + R"("})"), stored_backfill(id));
  Json all = backfill_ok(R"({"action": "status", "id": ""})");
  // One record, not two: the retry worked on the existing backfill and did not create another
  // under a new id.
  ASSERT_EQ(all["backfills"].size(), 1u);
  EXPECT_EQ(all["backfills"][0]["id"], id);
}

TEST_F(BackfillToolWorkspace, StatusOfAnEmptyWorkspaceAndOfAMissingRecord) {
  // Without a backfills folder the list is empty and the call succeeds. Asking for one named
  // record that is not there is an error instead.
  EXPECT_EQ(json_to_compact(backfill_ok(R"({"action": "status"})")), R"({"backfills":[]})");
  auto missing = backfill_tool(backfill_args(R"({"action": "status", "id": "bf-none-1"})"));
  ASSERT_FALSE(missing.has_value());
  // The error begins with the full path of the record, which tells the caller where it was looked
  // for.
  EXPECT_TRUE(missing.error().starts_with((ws() / ".sorbel" / "backfills" / "bf-none-1.json").string() + ": "))
      << missing.error();
}

TEST_F(BackfillToolWorkspace, RetryRepairsSlicesADeadOwnerLeftRunning) {
  // The input exists, so the slice can succeed as soon as it is run again.
  e2e::write_text(ws() / "in-2024-02-01.csv", "id\n1\n");
  // A process id no process can have (beyond the kernel's limit).
  put_backfill("bf-daily-1",
               R"([{"key": "2024-02-01", "state": "running", "attempts": 1, "params": {"partition_key": "2024-02-01"}}])",
               R"(, "pid": 2147483000)");
  // status shows the record as stored, without the repair.
  EXPECT_EQ(backfill_ok(R"({"action": "status", "id": "bf-daily-1"})")["partitions"][0]["state"], "running");
  // Here the repair happens: the owner is gone, so the slice marked running counts as interrupted
  // and is run once more. Its attempts go from 1 to 2, and the dead owner's pid is removed with
  // the save.
  Json retried = backfill_ok(R"({"action": "retry", "id": "bf-daily-1"})");
  EXPECT_EQ(retried["retried"], 1);
  EXPECT_EQ(retried["backfill"]["partitions"][0]["state"], "succeeded");
  EXPECT_EQ(retried["backfill"]["partitions"][0]["attempts"], 2);
  EXPECT_FALSE(retried["backfill"].contains("pid"));

  // Slices never started are not a retry's business: nothing is failed or interrupted.
  put_backfill("bf-daily-2",
               R"([{"key": "2024-02-01", "state": "requested", "attempts": 0, "params": {"partition_key": "2024-02-01"}}])",
               "");
  EXPECT_EQ(json_to_compact(backfill_ok(R"({"action": "retry", "id": "bf-daily-2"})")),
            R"({"retried":0,"note":"nothing was failed or interrupted"})");
  // The stored slice is still requested, so a retry that finds nothing to do does not start the
  // waiting slices either.
  EXPECT_EQ(stored_backfill("bf-daily-2")["partitions"][0]["state"], "requested");
}

TEST_F(BackfillToolWorkspace, CancelClosesOpenSlicesAndLeavesRunningOnes) {
  // One slice in each of five states. The keys need not be dates and no input files are needed,
  // since cancelling runs nothing.
  put_backfill("bf-daily-3", R"([
    {"key": "a", "state": "requested", "attempts": 0, "params": {}},
    {"key": "b", "state": "failed", "attempts": 1, "error": "boom", "params": {}},
    {"key": "c", "state": "running", "attempts": 1, "params": {}},
    {"key": "d", "state": "succeeded", "attempts": 1, "params": {}},
    {"key": "e", "state": "interrupted", "attempts": 1, "params": {}}])",
               R"(, "pid": 2147483000)");
  Json cancelled = backfill_ok(R"({"action": "cancel", "id": "bf-daily-3"})");
  // a (requested), b (failed) and e (interrupted) are closed, which makes 3. d is finished and
  // stays. c stays running although its owner's pid names no process, so cancel does not make the
  // repair that retry makes.
  EXPECT_EQ(cancelled["cancelled"], 3);
  EXPECT_EQ(backfill_slice_states(cancelled["backfill"]),
            (std::vector<std::string>{"cancelled", "cancelled", "running", "succeeded", "cancelled"}));
  EXPECT_FALSE(cancelled["backfill"].contains("pid"));
  EXPECT_EQ(stored_backfill("bf-daily-3"), cancelled["backfill"]);

  // Nothing open: 0, and the record is still saved with its owner cleared.
  put_backfill("bf-daily-4", R"([{"key": "a", "state": "succeeded", "attempts": 1, "params": {}}])", R"(, "pid": 1)");
  // On Linux process 1 is there as long as the system runs, so the owner is cleared here without
  // having died.
  Json idle = backfill_ok(R"({"action": "cancel", "id": "bf-daily-4"})");
  EXPECT_EQ(idle["cancelled"], 0);
  EXPECT_FALSE(stored_backfill("bf-daily-4").contains("pid"));
}

// The host starts the server in a folder of its own: a workspace backfill still reads and
// writes the slices' relative paths inside the workspace, and says when every slice failed.
TEST_F(BackfillToolWorkspace, RelativePathsAreTheWorkspacesAndFailedSlicesAreAnError) {
  // The server is started in this folder, which is not the workspace. A path resolved against the
  // server's own folder would end up here.
  e2e::TempDir host;
  e2e::write_text(ws() / "relative.json", R"({"partition": {"type": "time", "cadence": "day"},
 "parameters": {"window_start": {"default": "x"}, "window_end": {"default": "y"}, "partition_key": {"default": "k"}},
 "nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in/${partition_key}.csv"}}},
  {"id": "out", "type": "sink", "position": {"x": 1, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out/${partition_key}.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})");
  // Both folders are made beforehand, so the only thing a slice can lack is its input file.
  fs::create_directories(ws() / "in");
  fs::create_directories(ws() / "out");
  e2e::write_text(ws() / "in" / "2024-03-01.csv", "id\n1\n");
  // Sends one tools/call to a new server process and returns its reply. The pipeline's own path is
  // relative too, so relative.json must be found in the workspace and not in `host`. A failed tool
  // call is still a normal reply, which is why exit code 0 is expected both times.
  auto call = [&](const std::string& from, const std::string& to) {
    Json params = Json::object();
    params["name"] = "backfill";
    params["arguments"] = backfill_args(R"({"action": "create", "path": "relative.json"})");
    params["arguments"]["from"] = from;
    params["arguments"]["to"] = to;
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = "tools/call";
    request["params"] = params;
    // Messages are one per line, so the newline is what completes the request.
    auto r = mcp_test::run_mcp_server(json_to_compact(request) + "\n", host.path());
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = e2e::lines_of(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    return lines.empty() ? Json() : *parse_json_text(lines[0]);
  };
  Json ok = call("2024-03-01", "2024-03-01");
  EXPECT_EQ(ok["result"]["isError"], false) << ok;
  EXPECT_EQ(e2e::read_text(ws() / "out" / "2024-03-01.csv"), "id\n1\n");
  // The counterpart of the line above: the output is in the workspace and nothing was written
  // beside the server.
  EXPECT_FALSE(fs::exists(host.path() / "out"));

  // Neither day has an input file, so both slices fail, and the first one named is the earlier
  // day.
  Json failed = call("2024-03-05", "2024-03-06");
  EXPECT_EQ(failed["result"]["isError"], true) << failed;
  const std::string text = failed["result"]["content"][0]["text"].get<std::string>();
  EXPECT_NE(text.find(": 2 of 2 slices failed (first 2024-03-05: "), std::string::npos) << text;
  // The record follows the summary line here as well, so the reply has to be cut at the first
  // newline before it is parsed.
  EXPECT_EQ(backfill_slice_states(*parse_json_text(text.substr(text.find('\n') + 1))),
            (std::vector<std::string>{"failed", "failed"}));
}

// The slices run inside the server: what they print must not reach the protocol stream.
TEST_F(BackfillToolWorkspace, CreateThroughTheServerAnswersOneReply) {
  e2e::write_text(ws() / "in-2024-03-01.csv", "id\n1\n");
  Json params = Json::object();
  params["name"] = "backfill";
  params["arguments"] = backfill_args(R"({"action": "create", "from": "2024-03-01", "to": "2024-03-01"})");
  params["arguments"]["path"] = (ws() / "daily.json").string();
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = "tools/call";
  request["params"] = params;
  // This time the server runs in the workspace itself, and the pipeline is given by its full path.
  auto r = mcp_test::run_mcp_server(json_to_compact(request) + "\n", ws());
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = e2e::lines_of(r.out);
  // One request must give exactly one line. Anything a slice printed to standard output would show
  // up as a further line and break the stream for the client.
  ASSERT_EQ(lines.size(), 1u) << r.out;
  Json reply = *parse_json_text(lines[0]);
  EXPECT_EQ(reply["result"]["isError"], false) << lines[0];
  // A successful create answers with the bare record and no summary line, so the whole text is
  // parsed. from and to are the same day, which makes a single slice.
  Json record = *parse_json_text(reply["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(backfill_slice_states(record), std::vector<std::string>{"succeeded"});
  EXPECT_TRUE(fs::exists(ws() / "out-2024-03-01.csv"));
}

}  // namespace
}  // namespace sorbel::mcp
