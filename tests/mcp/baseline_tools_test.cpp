// The baseline tools over temporary workspaces: listing, a node's view, accepting what the last
// run measured, clearing, the saved-state policy and the audit lines they leave.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/governance/baseline_tools.h"
#include "tests/e2e/e2e_support.h"
#include "tests/mcp/mcp_server_process.h"
#include "tests/support/scoped_env.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// For calls that must succeed: a failure is recorded with its text and a null Json is returned, so
// the remaining checks still run.
Json baseline_ok(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

// The opposite of baseline_ok. An unexpected success prints the result and gives an empty string,
// so error() is not read from an outcome that has none.
std::string baseline_error(const ToolOutcome& outcome) {
  EXPECT_FALSE(outcome.has_value()) << (outcome ? json_to_compact(*outcome.value()) : "");
  return outcome ? std::string() : outcome.error();
}

// The audit lines of a workspace, each parsed.
std::vector<Json> baseline_audit_lines(const fs::path& ws) {
  std::vector<Json> lines;
  const fs::path log = ws / "logs" / "audit.ndjson";
  // No log file means that nothing was audited, which several tests expect, so this is an empty
  // list and not a failure.
  if (!fs::exists(log)) return lines;
  std::string text = e2e::read_text(log);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline. For "a\n\nb" the loop takes a (0 to 1), skips the empty
    // line at 2, and takes b (3 to 4, the size); start then becomes 5 and the loop ends.
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(*parse_json_text(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// A workspace whose pipeline "daily" has a qa.baseline node "qb".
class BaselineToolsWs : public testing::Test {
 protected:
  // A node has two files in this folder: qb.json with the accepted profiles, oldest first, and
  // qb.observed.json with what the last run measured. Accepting copies the profile from the second
  // into the first.
  fs::path folder() const { return ws_.path() / "state" / "daily" / "baselines"; }
  void accepted(const std::string& profiles) { e2e::write_text(folder() / "qb.json", R"({"profiles":)" + profiles + "}"); }
  void observed(const std::string& doc) { e2e::write_text(folder() / "qb.observed.json", doc); }
  // `extra` is pasted behind the last member, so it must be empty or begin with a comma, as in
  // `,"history":3`.
  Json node_args(const std::string& extra = "") const {
    Json a = *parse_json_text(R"({"pipelineName":"daily","nodeId":"qb")" + extra + "}");
    a["workspace"] = ws_.path().string();
    return a;
  }
  std::vector<Json> stored_profiles() const {
    return (*parse_json_text(e2e::read_text(folder() / "qb.json")))["profiles"].get<std::vector<Json>>();
  }
  e2e::TempDir ws_;
};

// An empty workspace gives an empty list, not an error. After that the files are written out of
// order, zeta before alpha and z before a, so the sorted result cannot come from the order of
// writing.
TEST_F(BaselineToolsWs, ListsNodesWithAnAcceptedHistoryInOrder) {
  Json ws_only = Json::object();
  ws_only["workspace"] = ws_.path().string();
  EXPECT_EQ(json_to_compact(baseline_ok(baseline_list_tool(ws_only))), R"({"baselines":[]})");

  e2e::write_text(ws_.path() / "state/zeta/baselines/b.json", R"({"profiles":[{"row_count":1}]})");
  // A file with no profiles in it still makes the node a listed one, with 0 accepted. What counts
  // is that the history file exists.
  e2e::write_text(ws_.path() / "state/alpha/baselines/z.json", R"({"profiles":[]})");
  e2e::write_text(ws_.path() / "state/alpha/baselines/a.json", R"({"profiles":[{"row_count":4},{"row_count":5}]})");
  e2e::write_text(ws_.path() / "state/alpha/baselines/a.observed.json",
                  R"({"at":"2026-03-01T10:00:00Z","status":"ok","violations":[],"profile":{"row_count":6}})");
  // Measured but never accepted: not a baseline yet.
  e2e::write_text(ws_.path() / "state/alpha/baselines/m.observed.json", R"({"profile":{"row_count":1}})");
  // Node a is pending because its observation (6) differs from its newest accepted profile (5).
  // The others have no observation, so nothing can be waiting and their observed fields are null.
  // m is left out.
  EXPECT_EQ(json_to_compact(baseline_ok(baseline_list_tool(ws_only))),
            R"({"baselines":[)"
            R"({"pipeline":"alpha","node":"a","accepted":2,"observedAt":"2026-03-01T10:00:00Z","observedStatus":"ok","pending":true},)"
            R"({"pipeline":"alpha","node":"z","accepted":0,"observedAt":null,"observedStatus":null,"pending":false},)"
            R"({"pipeline":"zeta","node":"b","accepted":1,"observedAt":null,"observedStatus":null,"pending":false}]})");
}

TEST_F(BaselineToolsWs, InspectShowsMediansAgainstTheLastRun) {
  // With neither file there, inspecting gives a view of zeros, nulls and empty lists instead of an
  // error.
  EXPECT_EQ(json_to_compact(baseline_ok(baseline_inspect_tool(node_args()))),
            R"({"pipeline":"daily","node":"qb","accepted":0,"observedAt":null,"observedStatus":null,)"
            R"("pending":false,"violations":[],"metrics":[]})");
  // The baseline of a metric is its median over the profiles: row_count 100 and 300 give 200,
  // nulls 0 and 2 give 1.
  accepted(R"([{"row_count":100,"nulls":0},{"row_count":300,"nulls":2}])");
  observed(R"({"at":"t1","status":"violation","violations":["row_count fell"],"profile":{"row_count":100,"nulls":1,"extra":3}})");
  // The change is relative to the median: (100 - 200) / 200 is -50 percent. `extra` was measured
  // but is in no accepted profile, so it has neither baseline nor change. The metrics come sorted
  // by name, and whole numbers are written as 200.0.
  EXPECT_EQ(json_to_compact(baseline_ok(baseline_inspect_tool(node_args()))),
            R"({"pipeline":"daily","node":"qb","accepted":2,"observedAt":"t1","observedStatus":"violation",)"
            R"("pending":true,"violations":["row_count fell"],"metrics":[)"
            R"({"metric":"extra","baseline":null,"observed":3.0,"changePct":null},)"
            R"({"metric":"nulls","baseline":1.0,"observed":1.0,"changePct":0.0},)"
            R"({"metric":"row_count","baseline":200.0,"observed":100.0,"changePct":-50.0}]})");
}

// Five profiles are stored and one is accepted, so 6 kept means that nothing was dropped. An
// unusable history (a string, a negative number, a fraction) acts like an absent one. A history of
// 0 still keeps the profile just accepted.
TEST_F(BaselineToolsWs, AcceptKeepsTheNewestHistoryAndAuditsTheChange) {
  struct HistoryCase {
    const char* name;
    const char* history;  // JSON text of the argument, empty for none
    std::size_t kept;
  };
  const std::string five = R"([{"row_count":1},{"row_count":2},{"row_count":3},{"row_count":4},{"row_count":5}])";
  for (const HistoryCase& c : {HistoryCase{"three", "3", 3}, HistoryCase{"zero_keeps_one", "0", 1},
                               HistoryCase{"string_is_the_default", R"("3")", 6},
                               HistoryCase{"negative_is_the_default", "-1", 6},
                               HistoryCase{"fraction_is_the_default", "2.5", 6}, HistoryCase{"absent", "", 6}}) {
    SCOPED_TRACE(c.name);
    // Each pass starts without a log, so exactly one audit line can be expected further down.
    fs::remove_all(ws_.path() / "logs");
    // The history is written anew because the accept in the pass before has changed it.
    accepted(five);
    observed(R"({"at":"t2","status":"ok","violations":[],"profile":{"row_count":60}})");
    // c.history is JSON text, so "3" with its quotes reaches the tool as a string. When it is
    // empty the member is left out altogether.
    const std::string extra = *c.history ? std::string(R"(,"history":)") + c.history : std::string();
    Json view = baseline_ok(baseline_accept_tool(node_args(extra)));
    EXPECT_EQ(view["accepted"], c.kept);
    // The observation is now the newest accepted profile, so there is nothing left to accept.
    EXPECT_EQ(view["pending"], false);
    std::vector<Json> profiles = stored_profiles();
    ASSERT_EQ(profiles.size(), c.kept);
    EXPECT_EQ(json_to_compact(profiles.back()), R"({"row_count":60})");
    // With one profile kept there is no earlier one, and size() - 2 would wrap round to a huge
    // index. In the other cases 5 comes just before 60, so the drops are taken from the old end.
    if (c.kept > 1) {
      EXPECT_EQ(profiles[profiles.size() - 2]["row_count"], 5);
    }
    std::vector<Json> audit = baseline_audit_lines(ws_.path());
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["action"], "baseline.accept");
    EXPECT_EQ(audit[0]["target"], "daily/qb");
    EXPECT_EQ(audit[0]["outcome"], "allowed");
  }
  accepted(five);
  // The observation with row_count 60 is still there from the loop. The medians in the audit text
  // follow from it: 1 to 5 has median 3, and the kept 4, 5 and 60 have median 5.
  ASSERT_TRUE(baseline_accept_tool(node_args(R"(,"history":3)")));
  // The log already holds the line of the last loop pass, so the newest line is read with back().
  EXPECT_EQ(baseline_audit_lines(ws_.path()).back()["detail"],
            "was 5 accepted profile(s), median row_count 3 - now 3 accepted profile(s), median row_count 5");
  EXPECT_FALSE(fs::exists(folder() / "qb.json.tmp"));
}

TEST_F(BaselineToolsWs, AcceptNeedsAMeasuredProfile) {
  // No observation file exists yet, so the message tells the caller to run the pipeline first.
  EXPECT_EQ(baseline_error(baseline_accept_tool(node_args())),
            "config: baseline: daily/qb has no measured profile to accept. Run the pipeline first - accepting is "
            "promoting what a run saw, not inventing a number.");
  // An observation that cannot be parsed gets the same answer as one that is absent.
  observed("{not json");
  EXPECT_TRUE(baseline_error(baseline_accept_tool(node_args())).starts_with("config: baseline: daily/qb has no measured"));
  // This one can be read but lacks the profile member, which has a message of its own.
  observed(R"({"at":"t","status":"ok"})");
  EXPECT_EQ(baseline_error(baseline_accept_tool(node_args())), "config: baseline: daily/qb observation has no profile");
  // A failed accept changes nothing and logs nothing.
  EXPECT_FALSE(fs::exists(folder() / "qb.json"));
  EXPECT_TRUE(baseline_audit_lines(ws_.path()).empty());
}

TEST_F(BaselineToolsWs, ClearDropsTheHistoryAndKeepsTheObservation) {
  // Clearing a node without a history succeeds with 0 dropped, and it is audited like any other
  // clear.
  Json cleared = baseline_ok(baseline_clear_tool(node_args()));
  EXPECT_EQ(json_to_compact(cleared), R"({"ok":true,"dropped":0})");
  std::vector<Json> audit = baseline_audit_lines(ws_.path());
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["action"], "baseline.clear");
  EXPECT_EQ(audit[0]["detail"], "cleared no accepted profiles");

  accepted(R"([{"row_count":10},{"row_count":20}])");
  observed(R"({"at":"t","status":"ok","violations":[],"profile":{"row_count":20}})");
  // The observed row_count 20 equals the newest accepted profile, so nothing is pending yet. The
  // same observation becomes pending at the end, when the history is gone.
  EXPECT_EQ(baseline_inspect_tool(node_args()).value()->at("pending"), false);
  EXPECT_EQ(json_to_compact(baseline_ok(baseline_clear_tool(node_args()))), R"({"ok":true,"dropped":2})");
  // The audit line describes what was lost: the median of 10 and 20 is 15.
  EXPECT_EQ(baseline_audit_lines(ws_.path()).back()["detail"], "cleared 2 accepted profile(s), median row_count 15");
  // The history file is removed, not emptied. An empty one would keep the node in the list with 0
  // accepted.
  EXPECT_FALSE(fs::exists(folder() / "qb.json"));
  EXPECT_TRUE(fs::exists(folder() / "qb.observed.json"));
  Json view = baseline_ok(baseline_inspect_tool(node_args()));
  EXPECT_EQ(view["accepted"], 0);
  // The observation survived the clear, so the last run can be accepted again without a new one.
  EXPECT_EQ(view["pending"], true);
}

TEST_F(BaselineToolsWs, PolicyWithholdingStateChangesRefusesBeforeAnyFileIsTouched) {
  // Both files are in place, so accept and clear would go through if the policy did not stop them.
  accepted(R"([{"row_count":5}])");
  observed(R"({"at":"t","status":"ok","violations":[],"profile":{"row_count":2}})");
  const fs::path policy = ws_.path() / ".sorbel" / "policy.yaml";
  e2e::write_text(policy, "state:\n  allowMutation: false\n");
  const std::string refusal = "config: policy: changing saved state is not permitted in this environment (policy from " +
                              policy.string() +
                              "). Clearing a watermark is a silent full reload, which is why it is its own permission.";
  // Both changes fall under the same permission, so both give the same text, with the path of the
  // policy that decided.
  EXPECT_EQ(baseline_error(baseline_accept_tool(node_args())), refusal);
  EXPECT_EQ(baseline_error(baseline_clear_tool(node_args())), refusal);
  // The one profile is still there after a refused accept and a refused clear, and neither left an
  // audit line.
  EXPECT_EQ(stored_profiles().size(), 1u);
  EXPECT_TRUE(baseline_audit_lines(ws_.path()).empty());

  // Report mode (the operator's to set) only tells, and both changes go ahead.
  e2e::TempDir ops;
  // The workspace's policy file with allowMutation: false stays where it is. The operator's file
  // is added through the environment variable, and its mode makes the difference.
  e2e::write_text(ops.path() / "policy.yaml", "mode: report\n");
  testing_util::ScopedEnv operator_policy("SORBEL_POLICY_FILE", (ops.path() / "policy.yaml").string());
  // The stored profile (5) and the observed one (2) make 2 accepted, and the clear then drops
  // those 2.
  EXPECT_EQ(baseline_ok(baseline_accept_tool(node_args()))["accepted"], 2);
  EXPECT_EQ(baseline_ok(baseline_clear_tool(node_args()))["dropped"], 2);
  EXPECT_EQ(baseline_audit_lines(ws_.path()).size(), 2u);
}

// The arguments are checked in the order workspace, pipelineName, nodeId, and a value of the wrong
// type counts as missing. The names become parts of the path
// state/<pipeline>/baselines/<node>.json, so a slash or ".." is refused.
TEST(BaselineToolArgs, MissingAndUnsafeArgumentsAreNamed) {
  struct ArgCase {
    const char* name;
    const char* args;
    const char* error;
  };
  const ArgCase cases[] = {
      {"no_arguments", "null", "missing 'workspace'"},
      {"empty_workspace", R"({"workspace":"","pipelineName":"p","nodeId":"n"})", "missing 'workspace'"},
      {"no_pipeline", R"({"workspace":"w","nodeId":"n"})", "missing 'pipelineName'"},
      {"numeric_pipeline", R"({"workspace":"w","pipelineName":7,"nodeId":"n"})", "missing 'pipelineName'"},
      {"no_node", R"({"workspace":"w","pipelineName":"p"})", "missing 'nodeId'"},
      {"empty_node", R"({"workspace":"w","pipelineName":"p","nodeId":""})", "missing 'nodeId'"},
      {"pipeline_with_slash", R"({"workspace":"w","pipelineName":"a/b","nodeId":"n"})",
       R"('pipelineName' must be a plain name (no '/', '\', '.' or '..'), got "a/b")"},
      {"node_is_parent", R"({"workspace":"w","pipelineName":"p","nodeId":".."})",
       R"('nodeId' must be a plain name (no '/', '\', '.' or '..'), got "..")"},
  };
  // The three tools that work on one node must refuse with the same words. Folder "w" need not
  // exist, since the arguments are refused before it matters.
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json args = *parse_json_text(c.args);
    EXPECT_EQ(baseline_error(baseline_inspect_tool(args)), c.error);
    EXPECT_EQ(baseline_error(baseline_accept_tool(args)), c.error);
    EXPECT_EQ(baseline_error(baseline_clear_tool(args)), c.error);
  }
  // The list tool asks for a workspace only, so it has just this one check to fail.
  EXPECT_EQ(baseline_error(baseline_list_tool(*parse_json_text(R"({"workspace":5})"))), "missing 'workspace'");
}

// Through the real server: a refused accept is a tool failure in a normal reply, and a list is
// pretty JSON in the text item.
TEST(BaselineToolsServer, RepliesCarryTheToolOutcome) {
  e2e::TempDir ws;
  // There is a history but no observation, which makes the list succeed and the accept fail in the
  // same workspace.
  e2e::write_text(ws.path() / "state/daily/baselines/qb.json", R"({"profiles":[{"row_count":5}]})");
  Json list_call = *parse_json_text(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"baseline_list"}})");
  // The request has no arguments member yet; indexing a non-const Json creates it.
  list_call["params"]["arguments"]["workspace"] = ws.path().string();
  Json accept_call = *parse_json_text(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"baseline_accept","arguments":{"pipelineName":"daily","nodeId":"qb"}}})");
  accept_call["params"]["arguments"]["workspace"] = ws.path().string();
  // Both requests go in as one input, and the replies are expected in the same order, one per
  // line.
  auto r = mcp_test::run_mcp_server(json_to_compact(list_call) + "\n" + json_to_compact(accept_call) + "\n", ws.path());
  EXPECT_EQ(r.code, 0) << r.err;
  // The first newline ends the first reply. The newlines of the pretty list are written as \n
  // inside the JSON string, so they cannot split it.
  const std::size_t split = r.out.find('\n');
  ASSERT_NE(split, std::string::npos);
  Json listed = *parse_json_text(r.out.substr(0, split));
  EXPECT_EQ(listed["result"]["isError"], false);
  EXPECT_EQ(listed["result"]["content"][0]["text"],
            "{\n  \"baselines\": [\n    {\n      \"pipeline\": \"daily\",\n      \"node\": \"qb\",\n      \"accepted\": 1,\n"
            "      \"observedAt\": null,\n      \"observedStatus\": null,\n      \"pending\": false\n    }\n  ]\n}");
  Json refused = *parse_json_text(r.out.substr(split + 1));
  // The refusal is marked inside the result, while the server itself still ends with code 0.
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_TRUE(refused["result"]["content"][0]["text"].get<std::string>().starts_with(
      "config: baseline: daily/qb has no measured profile to accept."));
}

}  // namespace
}  // namespace sorbel::mcp
