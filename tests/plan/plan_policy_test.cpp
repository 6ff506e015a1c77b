/*
 * Checks which parts of a pipeline a policy forbids, at three levels. The findings table hands
 * plan_policy_findings a document, a policy and one stage that declares the hosts and files it
 * touches. The verdict tests then check how judge_plan_policy turns findings into an error or, in
 * report mode, into text. The last group writes a real policy file, names it in the environment
 * and lets build_plan or check_plan_policy load it. Small helpers build policies that restrict one
 * thing at a time, so a finding can come only from that rule.
 */
#include "engine/plan/plan_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/plan/plan_builder.h"
#include "tests/plan/plan_columns_docs.h"

namespace sorbel {
namespace {

using testdocs::compact_doc;
using Strings = std::vector<std::string>;
using StringSet = std::set<std::string>;

// A policy counts only when it names at least one source file, so the helpers below all start
// here. The path is also quoted in the verdict messages.
Policy from_file() {
  Policy p;
  p.sources = {"/etc/sorbel/policy.yaml"};
  return p;
}
// Patterns sit in a sorted set, so the order in which a case writes them has no effect on which
// one matches first.
Policy deny(StringSet patterns) {
  Policy p = from_file();
  p.componentsDeny = std::move(patterns);
  return p;
}
// Assigning even an empty set switches the check on: domains({}) allows no host at all.
Policy domains(StringSet allowed) {
  Policy p = from_file();
  p.allowedDomains = std::move(allowed);
  return p;
}
// Restricts object storage only. Local paths have their own list, set by paths().
Policy s3(StringSet prefixes) {
  Policy p = from_file();
  p.allowedS3Prefixes = std::move(prefixes);
  return p;
}
Policy paths(StringSet allowed) {
  Policy p = from_file();
  p.allowedPaths = std::move(allowed);
  return p;
}
// Forbids steps that advance saved state. Whether a step does so depends on the component and its
// properties: src.kafka only with trackOffset true, src.spool by default, src.changed not when
// trackState is false, the REST sources only with an incrementalField that isn't blank, and
// xf.incremental in any case.
Policy no_mutation() {
  Policy p = from_file();
  p.allowMutation = false;
  return p;
}

// The id "n" must equal the node_id of the stage in the test body, and the label "Node" is what
// the expected messages quote. Json::array is spelled out so that the single node stays an element
// of a list.
Json one_node(std::string component, Json props = Json::object()) {
  return Json::array({{{"id", "n"}, {"label", "Node"}, {"c", component}, {"p", props}}});
}

struct FindingCase {
  std::string name;
  Policy policy;
  Json nodes;
  // Expected messages in order; an empty list means that the policy finds nothing.
  Strings messages;
  // What the stage of node "n" declares it touches.
  StageReach reach = {};
};

// Passes the addresses on as written, with spaces, user, port and path, so the code under test has
// to find the bare host itself.
StageReach hosts(std::vector<std::string> addresses) {
  StageReach r;
  for (auto& a : addresses) r.hosts.push_back(HostReach{std::move(a), "url", ""});
  return r;
}
// Any path with "://" is declared as an object, whatever its scheme, and everything else as a
// local file, so a case can give a bucket address or a file name in the same way.
StageReach writes(std::string path) {
  StageReach r;
  if (path.find("://") != std::string::npos) r.objects.push_back(ObjectReach{std::move(path), ReachAccess::Write, "path"});
  else r.local.push_back(LocalReach{std::move(path), ReachAccess::Write, ReachShape::File, "path"});
  return r;
}
// Same file shape as a local write but with read access, to show that allowedPaths limits writes
// only.
StageReach reads(std::string path) {
  StageReach r;
  r.local.push_back(LocalReach{std::move(path), ReachAccess::Read, ReachShape::File, "path"});
  return r;
}

class PolicyFindings : public testing::TestWithParam<FindingCase> {};

// Findings can come from the node's component and properties or from what its stage declares, and
// both are collected in one call. The comparison is of whole lists, so an extra, missing or
// reordered message fails.
TEST_P(PolicyFindings, ListsWhatThePolicyForbids) {
  const auto& c = GetParam();
  PlanStage stage;
  stage.node_id = "n";
  // Stays empty for cases that give no reach; those are judged from the document alone.
  stage.reach = c.reach;
  Strings got;
  for (const auto& f : plan_policy_findings(compact_doc(c.nodes), c.policy, {stage})) got.push_back(f.message);
  EXPECT_EQ(got, c.messages);
}

// Forbids everything but names no source file, so even a Kafka source that tracks offsets yields
// no finding.
Policy no_file_denying_everything() {
  Policy p;
  p.componentsDeny = {"*"};
  p.allowMutation = false;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyFindings,
    testing::Values(
        FindingCase{"no_policy_file_checks_nothing", no_file_denying_everything(),
                    one_node("src.kafka", {{"trackOffset", true}}), {}},
        FindingCase{"star_pattern_denies_prefix", deny({"src.*"}), one_node("src.csv"),
                    {"'Node' is a src.csv, which 'src.*' forbids here"}},
        FindingCase{"plain_pattern_needs_equal_id", deny({"src"}), one_node("src.csv"), {}},
        FindingCase{"plain_pattern_equal_id", deny({"src"}), one_node("src"),
                    {"'Node' is a src, which 'src' forbids here"}},
        FindingCase{"only_first_matching_pattern", deny({"src.csv", "src.*"}), one_node("src.csv"),
                    {"'Node' is a src.csv, which 'src.*' forbids here"}},
        FindingCase{"bare_host_of_url_with_user_port_path", domains({"example.com"}), one_node("src.rest"), {},
                    hosts({" https://me:pw@api.example.com:8443/v1?q=1 "})},
        FindingCase{"host_outside_allowed_domains", domains({"example.com"}), one_node("src.rest"),
                    {"'Node' reaches api.other.org, which is not an allowed domain"},
                    hosts({"https://me:pw@api.other.org:8443/v1?q=1"})},
        // A database client's host is judged as a web request's is.
        FindingCase{"database_host_and_port", domains({"example.com"}), one_node("src.postgres"),
                    {"'Node' reaches db.other.org, which is not an allowed domain"}, hosts({"db.other.org:5432"})},
        FindingCase{"bracketed_v6_host", domains({"example.com"}), one_node("src.postgres"),
                    {"'Node' reaches ::1, which is not an allowed domain"}, hosts({"[::1]:5432"})},
        FindingCase{"fragment_ends_the_host", domains({"example.com"}), one_node("src.rest"),
                    {"'Node' reaches evil.org, which is not an allowed domain"},
                    hosts({"https://evil.org#@api.example.com/x"})},
        FindingCase{"every_declared_host_in_order_each_once", domains({}), one_node("src.rest"),
                    {"'Node' reaches a.org, which is not an allowed domain",
                     "'Node' reaches b.org, which is not an allowed domain",
                     "'Node' reaches c.org, which is not an allowed domain"},
                    hosts({"http://a.org", "https://b.org", "http://a.org/again", "c.org:443"})},
        FindingCase{"s3_prefix_with_slash", s3({"s3://bucket/area/"}), one_node("snk.parquet"), {},
                    writes("s3://bucket/area/file.parquet")},
        FindingCase{"s3_prefix_without_slash", s3({"s3://bucket/area"}), one_node("snk.parquet"), {},
                    writes("s3://bucket/area/file.parquet")},
        FindingCase{"s3_prefix_is_not_a_text_prefix", s3({"s3://bucket/are"}), one_node("snk.parquet"),
                    {"'Node' writes to s3://bucket/area/file.parquet, which is outside every allowed "
                     "object-storage prefix"},
                    writes("s3://bucket/area/file.parquet")},
        FindingCase{"s3_not_checked_against_paths", paths({"/data"}), one_node("snk.parquet"), {},
                    writes("s3a://bucket/x")},
        FindingCase{"windows_path_normalised", paths({"C:/data/out"}), one_node("snk.csv"), {},
                    writes("C:\\data\\out\\..\\out\\x.csv")},
        FindingCase{"dot_dot_climbs_out", paths({"/data/out"}), one_node("snk.csv"),
                    {"'Node' writes to /data/out/../secret/x.csv, which is outside every allowed "
                     "path"},
                    writes("/data/out/../secret/x.csv")},
        FindingCase{"relative_path_cannot_climb_into_allowed_name", paths({"out"}), one_node("snk.csv"),
                    {"'Node' writes to ../../out/x.csv, which is outside every allowed path"},
                    writes("../../out/x.csv")},
        // Any step's write is held against the paths, a copy's destination as a sink's file.
        FindingCase{"a_steps_write", paths({"/data"}), one_node("xf.artifact.copy"),
                    {"'Node' writes to /etc/app.db, which is outside every allowed path"}, writes("/etc/app.db")},
        FindingCase{"other_scheme_held_against_paths",
                    [] { Policy p = paths({"/data"}); p.allowedS3Prefixes = StringSet{"s3://b"}; return p; }(),
                    one_node("snk.parquet"),
                    {"'Node' writes to gs://bucket/x, which is outside every allowed path"}, writes("gs://bucket/x")},
        FindingCase{"reads_not_checked_against_paths", paths({"/data"}), one_node("src.csv"), {},
                    reads("/elsewhere/x.csv")},
        FindingCase{"sink_connection_and_schemas",
                    [] {
                      // Two of the three name properties hold the denied "prod", database and
                      // schemaName, and each gives its own finding, hence the same message twice.
                      // "staging" is not denied. The connection name is trimmed before it is
                      // compared and quoted.
                      Policy p = from_file();
                      p.allowedConnections = StringSet{"warehouse"};
                      p.deniedSchemas = {"prod"};
                      return p;
                    }(),
                    one_node("snk.postgres", {{"connectionRef", " scratch "},
                                              {"database", "prod"},
                                              {"schemaName", "prod"},
                                              {"schema", "staging"}}),
                    {"'Node' writes through connection 'scratch', which is not allowed here",
                     "'Node' writes to schema 'prod', which is denied here",
                     "'Node' writes to schema 'prod', which is denied here"}},
        FindingCase{"kafka_without_track_offset_passes", no_mutation(), one_node("src.kafka"), {}},
        FindingCase{"kafka_tracking_offsets", no_mutation(),
                    one_node("src.kafka", {{"trackOffset", true}}),
                    {"'Node' advances saved state, and state mutation is not permitted here"}},
        FindingCase{"spool_tracks_by_default", no_mutation(), one_node("src.spool"),
                    {"'Node' advances saved state, and state mutation is not permitted here"}},
        FindingCase{"changed_with_state_off", no_mutation(),
                    one_node("src.changed", {{"trackState", false}}), {}},
        FindingCase{"rest_source_without_incremental_field", no_mutation(),
                    one_node("src.rest", {{"incrementalField", "  "}}), {}},
        FindingCase{"rest_source_incremental", no_mutation(),
                    one_node("src.github", {{"incrementalField", "updated_at"}}),
                    {"'Node' advances saved state, and state mutation is not permitted here"}},
        FindingCase{"stateful_transform_always", no_mutation(), one_node("xf.incremental"),
                    {"'Node' advances saved state, and state mutation is not permitted here"}},
        FindingCase{"disabled_node_never_reported", deny({"*"}),
                    Json::array({{{"id", "n"}, {"c", "src.csv"}, {"off", true}},
                                 {{"id", "m"}}}),
                    {}}),
    [](const auto& info) { return info.param.name; });

// Two src nodes around an xf.filter: denying "src.*" must list the first and third and skip the
// middle one, while denying "snk.*" finds nothing.
Json two_denied_nodes() {
  return Json::array({{{"id", "b"}, {"label", "First"}, {"c", "src.csv"}},
                      {{"id", "a"}, {"label", "Second"}, {"c", "xf.filter"}},
                      {{"id", "c"}, {"label", "Third"}, {"c", "src.json"}}});
}

// Passing no stages is enough here, since a denied component is found from the document alone.
// Both source files are named in the message, in list order, and the error text has no newline at
// its end.
TEST(PolicyVerdict, EnforceListsEveryFindingInDocumentOrder) {
  Policy p = deny({"src.*"});
  p.sources = {"/etc/sorbel/policy.yaml", "/ws/.sorbel/policy.yaml"};
  auto verdict = judge_plan_policy(compact_doc(two_denied_nodes()), p, {});
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().kind(), ErrorKind::Config);
  EXPECT_EQ(verdict.error().message(),
            "policy: this pipeline is not permitted in this environment (policy from "
            "/etc/sorbel/policy.yaml, /ws/.sorbel/policy.yaml):\n"
            "  - 'First' is a src.csv, which 'src.*' forbids here\n"
            "  - 'Third' is a src.json, which 'src.*' forbids here");
}

// In this mode findings don't fail the verdict. Its value is an optional text, filled with the
// report, and unlike the error that text ends in a newline, ready to be written out.
TEST(PolicyVerdict, ReportModeGivesTheReportAndPasses) {
  Policy p = deny({"src.*"});
  p.mode = "report";
  auto verdict = judge_plan_policy(compact_doc(two_denied_nodes()), p, {});
  ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
  EXPECT_EQ(verdict->value_or(""),
            "sorbel: policy findings (mode: report, from /etc/sorbel/policy.yaml):\n"
            "  - 'First' is a src.csv, which 'src.*' forbids here\n"
            "  - 'Third' is a src.json, which 'src.*' forbids here\n");
}

// The mode is compared exactly, so "Report" does not switch reporting on and the findings still
// stop the plan.
TEST(PolicyVerdict, OnlyExactReportWordReports) {
  Policy p = deny({"src.*"});
  p.mode = "Report";
  EXPECT_FALSE(judge_plan_policy(compact_doc(two_denied_nodes()), p, {}).has_value());
}

TEST(PolicyVerdict, NoFindingsPassesSilently) {
  auto verdict = judge_plan_policy(compact_doc(two_denied_nodes()), deny({"snk.*"}), {});
  ASSERT_TRUE(verdict.has_value());
  // Success with an empty optional means that there is nothing to print.
  EXPECT_FALSE(verdict->has_value());
}

// ----- the gate as build_plan runs it: policy files named by the environment -----

class PolicyGateEnv : public testing::Test {
 protected:
  // Saves both variables before touching them, because the environment belongs to the whole test
  // process and later tests would otherwise see this fixture's policy file.
  void SetUp() override {
    for (const char* name : {"SORBEL_POLICY_FILE", "SORBEL_WORKSPACE"}) {
      const char* v = getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("plan_policy_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Otherwise a workspace set on the machine could bring in a policy of its own.
    // SORBEL_POLICY_FILE is not cleared here, so a test has to set it, through write_policy or
    // directly.
    unsetenv("SORBEL_WORKSPACE");
  }
  void TearDown() override {
    // Must list the names in the same order as SetUp, because the saved values are matched by
    // index.
    const char* names[] = {"SORBEL_POLICY_FILE", "SORBEL_WORKSPACE"};
    for (int i = 0; i < 2; ++i) {
      // A variable that was not set before is removed again, not left as an empty string.
      if (saved_[i]) setenv(names[i], saved_[i]->c_str(), 1);
      else unsetenv(names[i]);
    }
    std::filesystem::remove_all(dir_);
  }
  // Writes the policy, makes it the active one and returns its path, which the expected messages
  // contain.
  std::string write_policy(const std::string& text) {
    auto path = dir_ / "policy.yaml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(path) << text;
    setenv("SORBEL_POLICY_FILE", path.c_str(), 1);
    return path.string();
  }
  std::filesystem::path dir_;
  // One entry per variable in SetUp's order; nothing means that the variable was not set.
  std::vector<std::optional<std::string>> saved_;
};

PipelineDoc csv_source_doc() {
  return compact_doc(Json::array({{{"id", "orders"}, {"label", "Orders"}, {"c", "src.csv"},
                                   {"p", {{"path", "/data/orders.csv"}}}}}));
}

// Runs the full way from YAML text to a refused plan. The message names just the one file written
// here.
TEST_F(PolicyGateEnv, EnforcedPolicyStopsThePlan) {
  std::string path = write_policy("components:\n  deny: [\"src.*\"]\n");
  auto plan = build_plan(csv_source_doc(), true);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(),
            "policy: this pipeline is not permitted in this environment (policy from " + path +
                "):\n  - 'Orders' is a src.csv, which 'src.*' forbids here");
}

TEST_F(PolicyGateEnv, ReportModeWritesTheFindingsAndPlans) {
  std::string path = write_policy("mode: report\ncomponents:\n  deny: [\"src.*\"]\n");
  // In report mode check_plan_policy writes the findings to stderr itself and returns success, so
  // the text can only be seen by capturing it.
  testing::internal::CaptureStderr();
  auto gate = check_plan_policy(csv_source_doc(), {});
  // Fetched before the ASSERT, which would otherwise leave the test with stderr still captured.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gate.has_value()) << gate.error().display();
  EXPECT_EQ(err, "sorbel: policy findings (mode: report, from " + path +
                     "):\n  - 'Orders' is a src.csv, which 'src.*' forbids here\n");
}

// The plan judges what its compiled stages declare: a sink's file, and a database client's host.
TEST_F(PolicyGateEnv, ThePlanJudgesWhatItsStagesDeclare) {
  std::string path = write_policy("filesystem:\n  allowedPaths: [\"/data\"]\n");
  PipelineDoc doc = compact_doc(Json::array({{{"id", "orders"}, {"label", "Orders"}, {"c", "src.csv"},
                                              {"p", {{"path", "/data/orders.csv"}}}},
                                             {{"id", "out"}, {"label", "Out"}, {"c", "snk.csv"},
                                              {"p", {{"path", "/elsewhere/out.csv"}}}}}));
  // Joins the two nodes by hand; the braces fill id, source and target in that order.
  doc.edges.push_back(PipelineEdge{"e", "orders", "out"});
  // Only the sink is reported: orders.csv is merely read, and its path lies under /data anyway.
  auto plan = build_plan(doc, true);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(),
            "policy: this pipeline is not permitted in this environment (policy from " + path +
                "):\n  - 'Out' writes to /elsewhere/out.csv, which is outside every allowed path");
}

// A policy file that is named but doesn't exist is an error, not the same as having no policy.
// Otherwise a mistyped path would silently lift the restrictions.
TEST_F(PolicyGateEnv, UnreadablePolicyFileEndsThePlan) {
  auto missing = (dir_ / "missing.yaml").string();
  setenv("SORBEL_POLICY_FILE", missing.c_str(), 1);
  auto plan = build_plan(csv_source_doc(), true);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), ErrorKind::Config);
  // Compares only the start, which names the variable and the path, and leaves the wording of the
  // reason open.
  EXPECT_TRUE(plan.error().message().starts_with("policy: SORBEL_POLICY_FILE names " + missing))
      << plan.error().message();
}

}  // namespace
}  // namespace sorbel
