// `sorbel-runner backfill` through the real runner: usage texts and exit codes, dry runs,
// created backfills with a failing partition, retry, cancel, reuse by occurrence and --force,
// slices left running by a dead owner, and the saved-state verbs with their refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Each day reads in-<day>.csv, so a day whose file is missing fails and can be retried once it
// is there.
const char* kDailyPipeline = kDailyPartitionPipeline;

const std::string kUsage =
    "usage: sorbel-runner backfill <command>\n"
    "\n"
    "  create <pipeline.json> --from YYYY-MM-DD --to YYYY-MM-DD [--max-concurrent N]\n"
    "                         [--dry-run] [--workspace DIR] [--json]\n"
    "  status [<backfill-id>] [--workspace DIR] [--json]\n"
    "  retry <backfill-id> [--partition KEY] [--verify] [--workspace DIR]\n"
    "  cancel <backfill-id> [--workspace DIR]\n"
    "\n"
    "  list | set | clear   inspect and edit incremental state (unpartitioned)\n";

const EnvChanges kCleanEnv = {{"SORBEL_WORKSPACE", std::nullopt},
                              {"SORBEL_POLICY_FILE", std::nullopt},
                              {"SORBEL_ENVIRONMENT", std::nullopt}};

ProcResult backfill(std::vector<std::string> args, const fs::path& cwd) {
  args.insert(args.begin(), "backfill");
  return run_runner(args, cwd, kCleanEnv);
}

// "backfill {id}  {n} partition(s)" -> id
std::string created_id(const std::string& out) {
  auto at = out.find("backfill ");
  if (at == std::string::npos) return {};
  auto end = out.find("  ", at + 9);
  return out.substr(at + 9, end - at - 9);
}

nlohmann::ordered_json record_of(const fs::path& ws, const std::string& id) {
  return nlohmann::ordered_json::parse(read_text(ws / ".sorbel" / "backfills" / (id + ".json")));
}

TEST(BackfillCommand, UsageTextsAndExitCodes) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"create"}, 2, "", kUsage},
      {{"retry", "--json"}, 2, "", kUsage},
      {{"cancel"}, 2, "", kUsage},
      {{}, 2, "", "sorbel-runner backfill: need --pipeline (or --name) to know whose state to look at\n"},
      {{"create", "p.json", "--env", "x"}, 2, "", "sorbel-runner backfill: unknown flag --env\n"},
      {{"--json", "status"}, 2, "", "sorbel-runner backfill: need --pipeline (or --name) to know whose state to look at\n"},
      {{"--name", "p", "status"}, 2, "",
       "sorbel-runner backfill: unknown backfill verb status - expected list, set or clear\n"},
      {{"--name", "p"}, 2, "", "sorbel-runner backfill: unknown backfill verb  - expected list, set or clear\n"},
      {{"set", "--name", "p", "--node", "n", "--snapshot", " 5"}, 2, "",
       "sorbel-runner backfill: --snapshot wants a number, got  5\n"},
      {{"set", "--name", "p", "--node", "n", "--snapshot", "5", "--value", "1"}, 2, "",
       "sorbel-runner backfill: give --value or --snapshot, not both\n"},
      {{"set", "--name", "p", "--value", "1"}, 2, "", "sorbel-runner backfill: set needs --node\n"},
      {{"set", "--name", "p", "--node", "n"}, 2, "", "sorbel-runner backfill: set needs --value or --snapshot\n"},
      {{"clear", "--name", "p"}, 2, "", "sorbel-runner backfill: clear needs --node\n"},
      {{"list", "--name", "p", "extra"}, 2, "", "sorbel-runner backfill: unexpected argument extra\n"},
      {{"list", "--node"}, 2, "", "sorbel-runner backfill: --node needs a value\n"},
      {{"list", "--name", "orders"}, 0, "(no saved state for 'orders' under .)\n", ""},
      {{"list", "--pipeline", "pipelines/orders.json"}, 0, "(no saved state for 'orders' under pipelines)\n", ""},
      {{"status"}, 0, "no backfills in this workspace\n", ""},
      {{"cancel", "bf-none-1"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    auto r = backfill(c.args, dir.path());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, c.code) << shown << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << shown;
    }
  }
  auto help = backfill({"-h"}, dir.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: sorbel-runner backfill <command>\n"));
  EXPECT_TRUE(help.out.ends_with("rather than replaying it.\n")) << help.out;
  EXPECT_NE(help.out.find("\nsorbel-runner backfill <list|set|clear> [flags]\n"), std::string::npos);
}

TEST(BackfillCommand, CreateDryRunAndRefusals) {
  TempDir dir;
  write_text(dir.path() / "daily.json", kDailyPipeline);
  auto dry = backfill({"create", "daily.json", "--from", "2024-01-01", "--to", "2024-01-03", "--dry-run"},
                      dir.path());
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "  2024-01-01\n  2024-01-02\n  2024-01-03\n\n3 partition(s) would be queued\n");
  auto json = backfill({"create", "daily.json", "--dry-run", "--json", "--from", "2024-01-01", "--to",
                        "2024-01-01"}, dir.path());
  ASSERT_EQ(json.code, 0);
  auto parsed = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(parsed.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, _] : parsed[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "start", "end", "params"}));
  EXPECT_FALSE(fs::exists(dir.path() / ".sorbel"));

  write_text(dir.path() / "plain.json", R"({"partition": {"type": "time", "cadence": "fortnight"}, "nodes": [], "edges": []})");
  auto none = backfill({"create", "plain.json", "--from", "2024-01-01", "--to", "2024-01-01"}, dir.path());
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            "sorbel-runner backfill create: plain.json: `partition.cadence` \"fortnight\" is not one of: hour, day, "
            "week, month, year\n");
  write_text(dir.path() / "empty.json", R"({"partition": {"type": "static", "keys": [" "]}, "nodes": [], "edges": []})");
  auto empty = backfill({"create", "empty.json"}, dir.path());
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "sorbel-runner backfill create: that range produces no partitions\n");
  auto bad = backfill({"create", "daily.json", "--from", "2024-01-05", "--to", "2024-01-01"}, dir.path());
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "sorbel-runner backfill create: --to 2024-01-01 is before --from 2024-01-05\n");
}

TEST(BackfillCommand, CreateRetryReuseForceAndCancel) {
  TempDir dir;
  const fs::path ws = dir.path();
  write_text(ws / "daily.json", kDailyPipeline);
  write_text(ws / "in-2024-01-01.csv", "id\n1\n");
  write_text(ws / "in-2024-01-03.csv", "id\n3\n");
  auto created = backfill({"create", "daily.json", "--from", "2024-01-01", "--to", "2024-01-03",
                           "--max-concurrent", " 2 "}, ws);
  EXPECT_EQ(created.code, 1) << created.out << created.err;
  const std::string id = created_id(created.out);
  ASSERT_TRUE(id.starts_with("bf-daily-")) << created.out;
  EXPECT_NE(created.err.find("  2024-01-02   FAILED  "), std::string::npos) << created.err;
  EXPECT_TRUE(created.out.ends_with("\n" + id + ": 1 failed, 2 succeeded\n")) << created.out;
  auto rec = record_of(ws, id);
  EXPECT_EQ(rec["maxConcurrent"], 2);
  EXPECT_FALSE(rec.contains("pid"));

  auto status = backfill({"status", id}, ws);
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.out.find("  2024-01-02   failed       run-partition-daily-"), std::string::npos)
      << status.out;
  EXPECT_TRUE(status.out.ends_with("\n1 failed, 2 succeeded\n"));
  EXPECT_EQ(backfill({"status", id, "--json"}, ws).code, 0);

  // A retry of one key that is not failed does nothing and leaves the record untouched.
  const std::string before = read_text(ws / ".sorbel" / "backfills" / (id + ".json"));
  auto idle = backfill({"retry", id, "--partition", "2024-01-01"}, ws);
  EXPECT_EQ(idle.code, 0);
  EXPECT_EQ(idle.out, "nothing to retry in " + id + "\n");
  EXPECT_EQ(read_text(ws / ".sorbel" / "backfills" / (id + ".json")), before);

  write_text(ws / "in-2024-01-02.csv", "id\n2\n");
  auto retried = backfill({"retry", id}, ws);
  EXPECT_EQ(retried.code, 0) << retried.out << retried.err;
  EXPECT_TRUE(retried.out.starts_with("retrying 1 partition(s) of " + id + "\n"));
  EXPECT_TRUE(retried.out.ends_with(id + ": 3 succeeded\n"));
  EXPECT_EQ(record_of(ws, id)["partitions"][1]["attempts"], 2);

  // The same windows again are taken over from the first backfill; --force runs them.
  auto reused = backfill({"create", "daily.json", "--from", "2024-01-01", "--to", "2024-01-02"}, ws);
  EXPECT_EQ(reused.code, 0) << reused.err;
  EXPECT_NE(reused.err.find("  2024-01-01   already done by " + id + "\n"), std::string::npos) << reused.err;
  EXPECT_NE(reused.err.find("  2024-01-02   already done by " + id + "\n"), std::string::npos);
  auto forced = backfill({"create", "daily.json", "--from", "2024-01-01", "--to", "2024-01-02", "--force",
                          "--json"}, ws);
  EXPECT_EQ(forced.code, 0);
  // Standard output is the JSON document alone.
  const auto forced_json = nlohmann::ordered_json::parse(forced.out);
  EXPECT_EQ(forced_json["partitions"][0]["state"], "succeeded");
  EXPECT_NE(forced_json["partitions"][0]["runId"], record_of(ws, id)["partitions"][0]["runId"]);

  // Cancel: the failing day of a new backfill becomes cancelled; the owner is cleared.
  auto failing = backfill({"create", "daily.json", "--from", "2024-01-09", "--to", "2024-01-09"}, ws);
  EXPECT_EQ(failing.code, 1);
  const std::string fid = created_id(failing.out);
  auto cancelled = backfill({"cancel", fid}, ws);
  EXPECT_EQ(cancelled.code, 0);
  EXPECT_EQ(cancelled.out, "cancelled 1 partition(s) of " + fid + "\n");
  EXPECT_EQ(record_of(ws, fid)["partitions"][0]["state"], "cancelled");
  EXPECT_EQ(backfill({"cancel", fid}, ws).out, "cancelled 0 partition(s) of " + fid + "\n");
  auto listing = backfill({"status"}, ws);
  EXPECT_NE(listing.out.find("  " + fid + "  daily  [1 cancelled]\n"), std::string::npos) << listing.out;
}

TEST(BackfillCommand, DeadOwnersRunningSliceIsInterruptedAndRetried) {
  TempDir dir;
  const fs::path ws = dir.path();
  write_text(ws / "daily.json", kDailyPipeline);
  write_text(ws / "in-2024-02-01.csv", "id\n1\n");
  // A process id that no process can have (beyond the kernel's pid limit).
  write_text(ws / ".sorbel" / "backfills" / "bf-daily-1.json", R"({
  "id": "bf-daily-1", "pipeline": "daily", "pipelinePath": "daily.json",
  "createdAt": "2024-02-01T00:00:00+00:00", "maxConcurrent": 1, "pid": 2147483000,
  "partitions": [{"key": "2024-02-01", "state": "running", "attempts": 1,
                  "params": {"partition_key": "2024-02-01"}}]})");
  auto status = backfill({"status", "bf-daily-1"}, ws);
  EXPECT_NE(status.out.find("running"), std::string::npos);  // status does not repair
  auto retried = backfill({"retry", "bf-daily-1"}, ws);
  EXPECT_EQ(retried.code, 0) << retried.out << retried.err;
  EXPECT_TRUE(retried.out.starts_with("retrying 1 partition(s) of bf-daily-1\n"));
  auto rec = record_of(ws, "bf-daily-1");
  EXPECT_EQ(rec["partitions"][0]["state"], "succeeded");
  EXPECT_EQ(rec["partitions"][0]["attempts"], 2);
  EXPECT_FALSE(rec.contains("pid"));

  // With --json the retry's notes go to standard error; standard output is the record alone.
  write_text(ws / ".sorbel" / "backfills" / "bf-daily-2.json", R"({
  "id": "bf-daily-2", "pipeline": "daily", "pipelinePath": "daily.json",
  "createdAt": "2024-02-01T00:00:00+00:00", "maxConcurrent": 1, "pid": 2147483000,
  "partitions": [{"key": "2024-02-01", "state": "running", "attempts": 1,
                  "params": {"partition_key": "2024-02-01"}}]})");
  auto as_json = backfill({"retry", "bf-daily-2", "--json"}, ws);
  EXPECT_EQ(as_json.code, 0) << as_json.out << as_json.err;
  EXPECT_NE(as_json.err.find("retrying 1 partition(s) of bf-daily-2\n"), std::string::npos) << as_json.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(as_json.out)["partitions"][0]["state"], "succeeded");
}

TEST(BackfillCommand, SavedStateVerbsAndTheirRefusals) {
  TempDir dir;
  const fs::path ws = dir.path();
  // The nodes set are checked against the pipeline.
  write_text(ws / "orders.json", R"({"nodes": [
    {"id": "n", "position": {"x": 0, "y": 0}, "data": {"label": "N", "componentId": "xf.incremental", "properties": {}}},
    {"id": "m", "position": {"x": 0, "y": 0}, "data": {"label": "M", "componentId": "xf.incremental", "properties": {}}}],
    "edges": []})");
  auto set = backfill({"set", "--pipeline", "orders.json", "--node", "n", "--value", "10"}, ws);
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "set n = 10 (VARCHAR)\n");
  auto typed =
      backfill({"set", "--pipeline", "orders.json", "--node", "m", "--value", "7", "--type", "BIGINT", "--json"}, ws);
  EXPECT_EQ(typed.out, "{\n  \"set\": \"m\",\n  \"value\": \"7\",\n  \"type\": \"BIGINT\"\n}\n");
  write_text(ws / "state" / "orders" / "k.json", R"({"topic": "t", "partition": 0, "next_offset": 4})");
  auto list = backfill({"list", "--name", "orders"}, ws);
  EXPECT_EQ(list.out,
            "saved state for 'orders':\n"
            "  k                        kafka        t[0] @ 4   [clear only]\n"
            "  m                        incremental  7 (BIGINT)\n"
            "  n                        incremental  10 (VARCHAR)\n");
  auto refused = backfill({"set", "--name", "orders", "--node", "k", "--snapshot", "+3"}, ws);
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(refused.err.starts_with("sorbel-runner backfill: set k: k holds kafka state, not snapshot."));
  auto cleared = backfill({"clear", "--name", "orders", "--node", "k"}, ws);
  EXPECT_EQ(cleared.out, "cleared k\n");
  EXPECT_FALSE(fs::exists(ws / "state" / "orders" / "k.json"));

  write_text(ws / ".sorbel" / "policy.yaml", "state:\n  allowMutation: false\n");
  auto gated = backfill({"clear", "--name", "orders", "--node", "n"}, ws);
  EXPECT_EQ(gated.code, 2);
  EXPECT_TRUE(gated.err.starts_with(
      "sorbel-runner backfill: clear n: policy: changing saved state is not permitted in this environment"))
      << gated.err;
  EXPECT_TRUE(fs::exists(ws / "state" / "orders" / "n.json"));
}

}  // namespace
}  // namespace sorbel::e2e
