// The saved-state gate against real policy files: the operator's file, the workspace's own, and
// the order and mode rules that decide whether a hand-made change of saved state goes ahead.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/context/workspace/state_mutation_gate.h"
#include "policy_test_support.h"

using namespace sorbel;
using namespace sorbel::policy_testing;

namespace {

const std::string kForbid = "state:\n  allowMutation: false\n";

struct GateOutcome {
  Result<void> result;
  std::string err;
};

GateOutcome run_gate(const std::filesystem::path& workspace) {
  testing::internal::CaptureStderr();
  auto result = check_state_mutation_policy(workspace);
  return {std::move(result), testing::internal::GetCapturedStderr()};
}

std::string refusal(const std::string& sources) {
  return "policy: changing saved state is not permitted in this environment (policy from " +
         sources +
         "). Clearing a watermark is a silent full reload, which is why it is its own permission.";
}

TEST(StateMutationGate, NoPolicyFileAllowsSilently) {
  PolicyScratch dir;
  PolicyEnv env(std::nullopt, std::nullopt);
  auto out = run_gate(dir.path());
  EXPECT_TRUE(out.result.has_value());
  EXPECT_EQ(out.err, "");
}

TEST(StateMutationGate, WorkspaceFileForbiddingMutationRefusesInEnforceMode) {
  PolicyScratch dir;
  auto ws_file = dir.write(".sorbel/policy.yaml", kForbid);
  PolicyEnv env(std::nullopt, std::nullopt);
  auto out = run_gate(dir.path());
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().kind(), ErrorKind::Config);
  EXPECT_EQ(out.result.error().message(), refusal(ws_file.string()));
  EXPECT_EQ(out.result.error().display(), "config: " + refusal(ws_file.string()));
  EXPECT_EQ(out.err, "");
}

// Only the exact mode "report" turns the refusal into a finding; a file that allows mutation
// again cannot undo an earlier file's "false"; both applied files are named in order.
struct ModeCase {
  const char* name;
  std::string operator_file;  // empty: SORBEL_POLICY_FILE unset
  std::string workspace_file;  // empty: no .sorbel/policy.yaml
  bool allowed;
  bool finding;
};

class StateMutationGateModes : public testing::TestWithParam<ModeCase> {};

TEST_P(StateMutationGateModes, DecidesAndNamesEverySource) {
  const ModeCase& c = GetParam();
  PolicyScratch dir;
  std::optional<std::string> op;
  std::vector<std::string> sources;
  if (!c.operator_file.empty()) {
    op = dir.write("ops/policy.yaml", c.operator_file).string();
    sources.push_back(*op);
  }
  if (!c.workspace_file.empty())
    sources.push_back(dir.write("ws/.sorbel/policy.yaml", c.workspace_file).string());
  std::filesystem::create_directories(dir / "ws");
  PolicyEnv env(op, std::nullopt);
  std::string joined;
  for (const auto& s : sources) joined += (joined.empty() ? "" : ", ") + s;

  auto out = run_gate(dir / "ws");
  EXPECT_EQ(out.result.has_value(), c.allowed);
  if (!c.allowed) {
    EXPECT_EQ(out.result.error().message(), refusal(joined));
  }
  EXPECT_EQ(out.err, c.finding ? "sorbel: policy findings (mode: report, from " + joined +
                                     "): saved state was changed, and state mutation is not "
                                     "permitted here\n"
                               : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateMutationGateModes,
    testing::Values(
        ModeCase{"report_mode_prints_and_allows", "mode: report\n" + kForbid, "", true, true},
        ModeCase{"capitalised_report_enforces", "mode: Report\n" + kForbid, "", false, false},
        ModeCase{"both_files_named_operator_first", "mode: enforce\n", kForbid, false, false},
        ModeCase{"later_true_cannot_undo_false", kForbid, "state:\n  allowMutation: true\n",
                 false, false},
        ModeCase{"report_from_operator_covers_workspace_refusal", "mode: report\n", kForbid,
                 true, true},
        // The mode is the operator's to set: a workspace cannot relax its own limits.
        ModeCase{"workspace_cannot_switch_to_report", "", "mode: report\n" + kForbid, false,
                 false},
        ModeCase{"allowed_when_no_file_forbids", "mode: report\n", "state: {}\n", true, false}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A policy that cannot be read blocks the change with the loader's own message.
TEST(StateMutationGate, UnreadablePolicyBlocks) {
  PolicyScratch dir;
  const std::string missing = (dir / "absent.yaml").string();
  PolicyEnv env(missing, std::nullopt);
  auto out = run_gate(dir.path());
  ASSERT_FALSE(out.result.has_value());
  EXPECT_TRUE(out.result.error().message().starts_with("policy: SORBEL_POLICY_FILE names " + missing))
      << out.result.error().message();

  PolicyEnv none(std::nullopt, std::nullopt);
  dir.write(".sorbel/policy.yaml", "state: [unclosed\n");
  auto broken = run_gate(dir.path());
  ASSERT_FALSE(broken.result.has_value());
  EXPECT_NE(broken.result.error().message().find("is not valid YAML or JSON"), std::string::npos);
}

}  // namespace
