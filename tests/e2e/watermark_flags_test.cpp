// The run command's saved-state options through the real sorbel-runner: they edit or list the
// state folder of the pipeline's name without running the pipeline, check each node against the
// pipeline (or its saved state) and each value against its type before saving it, pass the
// workspace policy's saved-state permission, and refuse to overwrite state of another kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// A pipeline whose nodes `incremental` are xf.incremental and `snapshots` src.ducklake.changes;
// the saved-state options read its nodes and never run it.
std::string state_pipeline(const std::vector<std::string>& incremental, const std::vector<std::string>& snapshots) {
  // Collects the node objects as one comma-separated JSON text.
  std::string nodes;
  // Appends to `nodes` by reference and puts a comma before every node but the first. The id
  // doubles as the label and goes between quotes unescaped, so it must be plain text; `properties`
  // is a whole JSON object.
  auto add = [&](const std::string& id, const std::string& component, const std::string& properties) {
    if (!nodes.empty()) nodes += ", ";
    nodes += R"({"id": ")" + id + R"(", "position": {"x": 0, "y": 0}, "data": {"label": ")" + id +
             R"(", "componentId": ")" + component + R"(", "properties": )" + properties + "}}";
  };
  // Present in every pipeline, which gives the tests a node that keeps no incremental state, as
  // node_of_another_component needs.
  add("src", "src.csv", R"({"path": "in.csv"})");
  for (const auto& id : incremental) add(id, "xf.incremental", R"({"column": "id"})");
  for (const auto& id : snapshots) add(id, "src.ducklake.changes", "{}");
  return R"({"nodes": [)" + nodes + R"(], "edges": []})";
}

TEST(WatermarkFlags, SetListAndClearInCommandLineOrder) {
  TempDir dir;
  write_text(dir.path() / "orders.json", state_pipeline({"a", "b", "c"}, {"lake"}));
  // The type stands between a and b and is expected to apply to b alone; a and c, which have no
  // saved type, come out as VARCHAR. The quote in "it's" must survive unchanged, and the blanks
  // around 12 must be dropped.
  auto set = run_runner({"orders.json", "--set-watermark", "a=x", "--watermark-type", "BIGINT",
                         "--set-watermark", "b=42", "--set-watermark", "c=it's", "--set-snapshot", "lake= 12 "},
                        dir.path());
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  // The whole output is compared, so the order of the flags and the padding both count.
  EXPECT_EQ(set.out,
            "set watermark  a = x (VARCHAR)\n"
            "set watermark  b = 42 (BIGINT)\n"
            "set watermark  c = it's (VARCHAR)\n"
            "set snapshot   lake = 12\n");
  // The state folder takes the pipeline file's name without its extension: orders.json gives
  // state/orders.
  const fs::path folder = dir.path() / "state" / "orders";
  // A watermark is kept as text even when its type is BIGINT, whereas the snapshot id below is a
  // JSON number.
  EXPECT_EQ(read_text(folder / "b.json"), "{\n  \"value\": \"42\",\n  \"type\": \"BIGINT\"\n}");
  EXPECT_EQ(read_text(folder / "lake.json"), "{\n  \"snapshot_id\": 12\n}");
  // Neither this node nor the next is in orders.json, yet both are expected in the listing, which
  // therefore comes from the folder and not from the pipeline.
  write_text(folder / "sp.json", R"({"path":"s.ndjson","next_offset":7})");
  // The id is longer than the padded name column, and the value is a number without a type; the
  // listing must still keep one space after the name and print a bare 5.
  write_text(folder / "a_very_long_node_identifier_x.json", R"({"value":5})");

  auto list = run_runner({"orders.json", "--list-watermarks"}, dir.path());
  ASSERT_EQ(list.code, 0) << list.out << list.err;
  // Entries are sorted by node id, and the kind follows from the member in the file: "value" is
  // incremental, "snapshot_id" is snapshot and "next_offset" is spool.
  EXPECT_EQ(list.out,
            "saved watermarks for 'orders':\n"
            "  a                        incremental = x (VARCHAR)\n"
            "  a_very_long_node_identifier_x incremental = 5\n"
            "  b                        incremental = 42 (BIGINT)\n"
            "  c                        incremental = it's (VARCHAR)\n"
            "  lake                     snapshot = 12\n"
            "  sp                       spool = byte 7\n");

  // Clearing needs just the name, not the pipeline file, and a node without saved state counts as
  // cleared, not as an error.
  auto clear = run_runner({"--name", "orders", "--clear-watermark", "a", "--clear-watermark", "never-set"},
                          dir.path());
  ASSERT_EQ(clear.code, 0) << clear.out << clear.err;
  EXPECT_EQ(clear.out, "cleared        a\ncleared        never-set\n");
  EXPECT_FALSE(fs::exists(folder / "a.json"));

  // A folder with no state at all lists nothing and still exits 0.
  TempDir empty;
  auto none = run_runner({"--name", "p", "--list-watermarks"}, empty.path());
  ASSERT_EQ(none.code, 0) << none.out << none.err;
  EXPECT_EQ(none.out, "(no saved watermarks for 'p' under .)\n");
}

TEST(WatermarkFlags, AKindMismatchStopsAtThatEditAndKeepsTheEarlierOnes) {
  TempDir dir;
  const fs::path folder = dir.path() / "state" / "p";
  const std::string spool = R"({"path":"s.ndjson","next_offset":7})";
  write_text(folder / "sp.json", spool);
  // Without the pipeline, a node is known by its saved state.
  write_text(folder / "a.json", R"({"value":"0","type":"VARCHAR"})");
  // The edits are carried out one by one. The change to a is made and reported before sp is
  // refused, so the exit code is 2 although standard output shows one success.
  auto r = run_runner({"--name", "p", "--set-watermark", "a=1", "--set-watermark", "sp=9"}, dir.path());
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "set watermark  a = 1 (VARCHAR)\n");
  EXPECT_NE(r.err.find("set watermark sp: sp holds spool state, not incremental. Setting a incremental value "
                       "would destroy it - a spool node does not resume from a hand-written mark. Clear it "
                       "instead to start that node over."),
            std::string::npos)
      << r.err;
  // The spool position must be left exactly as it was, since it is what that node resumes from.
  EXPECT_EQ(read_text(folder / "sp.json"), spool);
  EXPECT_TRUE(fs::exists(folder / "a.json"));
}

TEST(WatermarkFlags, APolicyWithoutStateMutationRefusesEveryChangeButListing) {
  TempDir dir;
  write_text(dir.path() / ".sorbel" / "policy.yaml", "state:\n  allowMutation: false\n");
  const fs::path saved = dir.path() / "state" / "p" / "inc.json";
  const std::string text = R"({"value":"5","type":"BIGINT"})";
  write_text(saved, text);
  // Both nodes exist with the right components, so a refusal can't come from the check for unknown
  // nodes.
  write_text(dir.path() / "p.json", state_pipeline({"inc"}, {"lake"}));
  // Stops before the policy's location, which is left unchecked.
  const std::string refusal = "policy: changing saved state is not permitted in this environment (policy from ";
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  };
  // One case for each kind of change. The error must name the command and the node before the
  // policy's reason.
  for (const Case& c : {Case{{"--set-watermark", "inc=9"}, "set watermark inc: " + refusal},
                        Case{{"--set-snapshot", "lake=3"}, "set snapshot lake: " + refusal},
                        Case{{"--clear-watermark", "inc"}, "clear watermark inc: " + refusal}}) {
    std::vector<std::string> args{"p.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_runner(args, dir.path());
    EXPECT_EQ(r.code, 2) << c.args[0] << r.out << r.err;
    EXPECT_NE(r.err.find(c.error_start), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Clearing a watermark is a silent full reload, which is why it is its own permission."),
              std::string::npos)
        << r.err;
  }
  // Compared after all three attempts, so neither the set nor the clear has touched the file.
  EXPECT_EQ(read_text(saved), text);
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "p" / "lake.json"));
  // Runs under the same policy: reading saved state needs no permission to change it.
  auto list = run_runner({"--name", "p", "--list-watermarks"}, dir.path());
  EXPECT_EQ(list.code, 0) << list.err;

  // In report mode (which only the operator's policy file can set) the change is made and the
  // finding is printed.
  TempDir operator_dir;
  write_text(operator_dir.path() / "policy.yaml", "mode: report\n");
  // The workspace's own policy file is still in place; the operator's file, named through the
  // environment, turns the refusal into a printed finding.
  auto reported = run_runner({"--name", "p", "--clear-watermark", "inc"}, dir.path(),
                             {{"SORBEL_POLICY_FILE", (operator_dir.path() / "policy.yaml").string()}});
  EXPECT_EQ(reported.code, 0) << reported.err;
  EXPECT_NE(reported.err.find("saved state was changed, and state mutation is not permitted here"),
            std::string::npos)
      << reported.err;
  // This clear really removes the file, so it has to come after every check that reads it.
  EXPECT_FALSE(fs::exists(saved));
}

TEST(WatermarkFlags, UsageErrorsExitTwo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first three give no pipeline either, yet the message expected is about the malformed
  // argument. The last is well formed and fails only for want of a name.
  for (const Case& c : {Case{{"--set-snapshot", "lake=abc"}, "--set-snapshot id must be a number, got 'abc'"},
                        Case{{"--set-snapshot", "lake"}, "--set-snapshot expects node=id, got 'lake'"},
                        Case{{"--set-watermark", "inc"}, "--set-watermark expects node=value, got 'inc'"},
                        Case{{"--list-watermarks"}, "need --name or --pipeline to resolve the state folder"}}) {
    auto r = run_runner(c.args, dir.path());
    EXPECT_EQ(r.code, 2) << c.args[0] << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // None of the commands may leave so much as an empty state folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "state"));
}

// A hand-set watermark is what the next run compares with: the flags may come in any order, a
// value without a type keeps the saved type, and a node or value that no run could use is
// refused before anything is saved.
struct EditCase {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string out_or_err;  // the whole output on success, the start of the error otherwise
  // Compared character for character, so a refused edit has to leave the file exactly as it was
  // seeded.
  std::string saved;       // n.json afterwards
};

class WatermarkEdits : public testing::TestWithParam<EditCase> {};

// Written compactly, unlike the indented layout the runner saves, so even a rewrite of the same
// value and type would show up as a change.
const std::string kSavedBigint = R"({"value":"5","type":"BIGINT"})";

TEST_P(WatermarkEdits, AreCheckedBeforeTheyAreSaved) {
  TempDir dir;
  // The error for an unknown node is expected to list "n, m": the incremental nodes in document
  // order, without src or lake.
  write_text(dir.path() / "orders.json", state_pipeline({"n", "m"}, {"lake"}));
  const fs::path saved = dir.path() / "state" / "orders" / "n.json";
  // Seeding a BIGINT mark first gives the cases a saved type to fall back on: a plain n=9 stays
  // BIGINT, and n=ten is refused because of it.
  write_text(saved, kSavedBigint);
  auto r = run_runner(GetParam().args, dir.path());
  EXPECT_EQ(r.code, GetParam().code) << r.out << r.err;
  if (GetParam().code == 0) EXPECT_EQ(r.out, GetParam().out_or_err) << r.err;
  else EXPECT_TRUE(r.err.starts_with(GetParam().out_or_err)) << r.err;
  EXPECT_EQ(read_text(saved), GetParam().saved);
  // Holds for every case; new_rowz is the node id that the pipeline doesn't have.
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "orders" / "new_rowz.json"));
}

// An explicit type replaces the saved one even when its flag follows the value, as TIMESTAMP does
// in the first case. With only --name there is no pipeline to look in, and new_rowz has no saved
// state to vouch for it, so it is refused. The backfill cases put the other command through the
// same checks, with its own wording: "set n = 12 (BIGINT)" instead of "set watermark  n = 9
// (BIGINT)".
INSTANTIATE_TEST_SUITE_P(
    Cases, WatermarkEdits,
    testing::Values(
        EditCase{"type_after_the_value",
                 {"orders.json", "--set-watermark", "n=2026-12-17 17:36:57", "--watermark-type", "TIMESTAMP"},
                 0,
                 "set watermark  n = 2026-12-17 17:36:57 (TIMESTAMP)\n",
                 "{\n  \"value\": \"2026-12-17 17:36:57\",\n  \"type\": \"TIMESTAMP\"\n}"},
        EditCase{"saved_type_kept", {"orders.json", "--set-watermark", "n=9"}, 0, "set watermark  n = 9 (BIGINT)\n",
                 "{\n  \"value\": \"9\",\n  \"type\": \"BIGINT\"\n}"},
        EditCase{"unknown_node",
                 {"orders.json", "--set-watermark", "new_rowz=1"},
                 2,
                 "sorbel-runner: set watermark new_rowz: orders.json has no node new_rowz (its xf.incremental "
                 "nodes: n, m)",
                 kSavedBigint},
        EditCase{"node_of_another_component",
                 {"orders.json", "--set-watermark", "src=1"},
                 2,
                 "sorbel-runner: set watermark src: src is a src.csv node in orders.json, which keeps no "
                 "incremental state",
                 kSavedBigint},
        EditCase{"unknown_node_without_the_pipeline",
                 {"--name", "orders", "--set-watermark", "new_rowz=1"},
                 2,
                 "sorbel-runner: set watermark new_rowz: no pipeline was given to check new_rowz against",
                 kSavedBigint},
        EditCase{"not_a_timestamp",
                 {"orders.json", "--set-watermark", "n=yesterday", "--watermark-type", "TIMESTAMP"},
                 2,
                 "sorbel-runner: set watermark n: 'yesterday' is not a valid TIMESTAMP",
                 kSavedBigint},
        EditCase{"not_the_saved_type", {"orders.json", "--set-watermark", "n=ten"}, 2,
                 "sorbel-runner: set watermark n: 'ten' is not a valid BIGINT", kSavedBigint},
        EditCase{"type_without_a_watermark",
                 {"orders.json", "--watermark-type", "TIMESTAMP"},
                 2,
                 "sorbel-runner: --watermark-type TIMESTAMP has no --set-watermark to apply to",
                 kSavedBigint},
        EditCase{"backfill_set_unknown_node",
                 {"backfill", "set", "--pipeline", "orders.json", "--node", "new_rowz", "--value", "1"},
                 2,
                 "sorbel-runner backfill: set new_rowz: orders.json has no node new_rowz",
                 kSavedBigint},
        EditCase{"backfill_set_not_a_timestamp",
                 {"backfill", "set", "--pipeline", "orders.json", "--node", "n", "--value", "soon", "--type",
                  "TIMESTAMP"},
                 2,
                 "sorbel-runner backfill: set n: 'soon' is not a valid TIMESTAMP",
                 kSavedBigint},
        EditCase{"backfill_set_keeps_the_saved_type",
                 {"backfill", "set", "--pipeline", "orders.json", "--node", "n", "--value", "12"},
                 0,
                 "set n = 12 (BIGINT)\n",
                 "{\n  \"value\": \"12\",\n  \"type\": \"BIGINT\"\n}"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorbel::e2e
