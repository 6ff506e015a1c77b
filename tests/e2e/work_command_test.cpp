// `sorbel-runner work`: a queued batch drained by real workers (the runner and DuckDB), two
// workers sharing one batch, failures, backoff and retry markers, the lock check and its probe,
// and the command's texts and exit codes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/orchestration/work/batch_queue.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

constexpr const char* kQueueParent = R"({"nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "Items", "componentId": "src.csv", "properties": {"path": "items.csv"}}},
 {"id": "fan", "position": {"x": 1, "y": 0},
  "data": {"label": "Fan", "componentId": "ctl.foreach",
           "properties": {"pipelineRef": "child.json", "dispatch": "queue", "maxAttempts": 2}}}],
 "edges": [{"id": "e1", "source": "src", "target": "fan"}]})";

// Copies <name>.csv to out_<name>.csv; fails when <name>.csv is missing.
constexpr const char* kQueueChild = R"({"nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "${ITER_ITEM_NAME}.csv"}}},
 {"id": "out", "position": {"x": 1, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out_${ITER_ITEM_NAME}.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";

std::string queue_line(const std::string& batch, int index, const std::string& name,
                       const std::string& child = "child.json", const std::string& retry = "") {
  return "{\"v\":1,\"batch\":\"" + batch + "\",\"index\":" + std::to_string(index) + ",\"item\":\"" + name +
         "\",\"child\":\"" + child + "\",\"vars\":{\"ITER_ITEM_NAME\":\"" + name + "\"}" +
         (retry.empty() ? "" : ",\"retry\":" + retry) + "}\n";
}

// Ledger lines by index, and how many of each status.
std::map<std::uint64_t, std::vector<std::string>> ledger_statuses(const fs::path& ledger) {
  std::map<std::uint64_t, std::vector<std::string>> out;
  for (const auto& line : lines_of(read_text(ledger))) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    out[j["index"].get<std::uint64_t>()].push_back(j["status"].get<std::string>());
  }
  return out;
}

class WorkCommand : public testing::Test {
 protected:
  void SetUp() override {
    ws = fs::canonical(dir.path());
    write_text(ws / "child.json", kQueueChild);
  }
  ProcResult work(std::vector<std::string> args) {
    args.insert(args.begin(), "work");
    return run_runner(args, ws);
  }
  void write_batch(const std::string& id, const std::string& lines) {
    write_text(ws / "batches" / (id + ".ndjson"), lines);
  }
  fs::path ledger(const std::string& id) { return ws / "batches" / (id + ".ledger.ndjson"); }
  TempDir dir;
  fs::path ws;
};

// The For Each node queues the batch; a worker runs it, records it, and a second pass finds
// nothing left.
TEST_F(WorkCommand, AQueuedBatchIsRunAndRecordedByAWorker) {
  write_text(ws / "items.csv", "name\nalpha\nbeta\n");
  write_text(ws / "alpha.csv", "id\n1\n");
  write_text(ws / "beta.csv", "id\n2\n");
  write_text(ws / "parent.json", kQueueParent);
  auto queued = run_runner({"--pipeline", "parent.json", "--workspace", "."}, ws);
  ASSERT_EQ(queued.code, 0) << queued.out << queued.err;
  auto batches = list_batches(ws);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_FALSE(fs::exists(ws / "out_alpha.csv"));  // nothing ran at queueing

  auto r = work({});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ran 2, failed 0\n");
  EXPECT_NE(r.err.find("sorbel-runner: running " + batches[0].id + " item 0\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(ws / "out_alpha.csv"));
  EXPECT_TRUE(fs::exists(ws / "out_beta.csv"));
  auto statuses = ledger_statuses(ledger(batches[0].id));
  EXPECT_EQ(statuses[0], std::vector<std::string>{"ok"});
  EXPECT_EQ(statuses[1], std::vector<std::string>{"ok"});

  auto again = work({"--no-check"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "nothing to do: no unfinished items in " + ws.string() + ".\n");
  auto status = work({"status"});
  EXPECT_EQ(status.out, batches[0].id + ": 2 item(s) - 2 done, 0 running, 0 failed (0 waiting), 0 dead\n");
}

// Two workers started together on one batch: every item runs exactly once between them.
TEST_F(WorkCommand, TwoWorkersShareABatchAndRunEachItemOnce) {
  std::string lines;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "n" + std::to_string(i);
    write_text(ws / (name + ".csv"), "id\n" + std::to_string(i) + "\n");
    lines += queue_line("pair", i, name);
  }
  write_batch("pair", lines);
  BackgroundProgram a(runner_bin(), {"work"}, ws, {}, dir.path() / "a.out", dir.path() / "a.err");
  BackgroundProgram b(runner_bin(), {"work"}, ws, {}, dir.path() / "b.out", dir.path() / "b.err");
  auto ra = a.wait_for(std::chrono::seconds(120));
  auto rb = b.wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->code, 0) << ra->out << ra->err;
  EXPECT_EQ(rb->code, 0) << rb->out << rb->err;
  auto statuses = ledger_statuses(ledger("pair"));
  ASSERT_EQ(statuses.size(), 8u);
  for (const auto& [index, s] : statuses) EXPECT_EQ(s, std::vector<std::string>{"ok"}) << "item " << index;
  // What each worker says it ran adds up to the batch.
  auto ran_of = [](const std::string& out) {
    auto at = out.find("ran ");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 4));
  };
  EXPECT_EQ(ran_of(ra->out) + ran_of(rb->out), 8) << ra->out << rb->out;
}

// A failing item under a policy of two attempts: failed, failed and dead, then left alone;
// retry --dead starts it over and a second retry finds nothing.
TEST_F(WorkCommand, FailuresRunOutOfAttemptsAndRetryStartsThemOver) {
  write_text(ws / "good.csv", "id\n1\n");
  write_batch("b1", queue_line("b1", 0, "good") +
                        queue_line("b1", 1, "missing", "child.json", R"({"maxAttempts":2})"));
  auto first = work({"--no-check"});
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  EXPECT_EQ(first.out, "ran 1, failed 1\n");
  EXPECT_NE(first.err.find("sorbel-runner: b1 item missing failed: "), std::string::npos) << first.err;

  auto second = work({"--no-check"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "ran 0, failed 1\n");

  auto third = work({"--no-check"});
  EXPECT_EQ(third.code, 0);
  EXPECT_EQ(third.out, "nothing to run right now in " + ws.string() +
                           ".\n1 item(s) are out of attempts and will not be tried again. "
                           "`sorbel-runner work retry --dead` starts them over.\n");
  auto status = work({"status"});
  auto lines = lines_of(status.out);
  // The error text is DuckDB's, over several lines.
  ASSERT_GE(lines.size(), 2u) << status.out;
  EXPECT_EQ(lines[0], "b1: 2 item(s) - 1 done, 0 running, 1 failed (0 waiting), 1 dead");
  EXPECT_TRUE(lines[1].starts_with("  DEAD    missing  2 attempt(s), last: In (src): ")) << lines[1];

  auto json = work({"status", "--json"});
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc[0]["batch"]["dead"], 1);
  EXPECT_EQ(doc[0]["items"][1]["phase"], "dead");
  EXPECT_EQ(doc[0]["items"][1]["attempts"], 2);

  auto retried = work({"retry", "--dead"});
  EXPECT_EQ(retried.code, 0);
  EXPECT_EQ(retried.out, "b1: 1 item(s) will be tried again\nrun `sorbel-runner work` to pick them up.\n");
  EXPECT_EQ(ledger_statuses(ledger("b1"))[1], (std::vector<std::string>{"error", "error", "retry"}));
  auto none = work({"retry", "--dead"});
  EXPECT_EQ(none.out, "nothing to retry - no items are out of attempts.\n");
  auto none_json = work({"retry", "--json"});
  EXPECT_EQ(none_json.out, "{\n  \"reset\": 0,\n  \"batches\": []\n}\n");

  // Started over, it runs again (and fails again) on the next pass.
  write_text(ws / "missing.csv", "id\n9\n");
  auto fourth = work({"--no-check", "--once"});
  EXPECT_EQ(fourth.code, 0) << fourth.out << fourth.err;
  EXPECT_EQ(fourth.out, "ran 1, failed 0\n");
}

// A failure without a policy stays ready: plain retry marks it, --dead does not; a backoff in
// force shows as waiting with its next time and is not run.
TEST_F(WorkCommand, BackoffWaitsAndRetryMarksFailedItems) {
  write_batch("b2", queue_line("b2", 0, "plain") +
                        queue_line("b2", 1, "slow", "child.json", R"({"initialSeconds":3600,"backoff":"exponential"})"));
  write_text(ledger("b2"),
             "{\"v\":1,\"index\":0,\"status\":\"error\",\"at\":\"not a time\",\"worker\":\"w/1\"}\n"
             "{\"v\":1,\"index\":1,\"status\":\"error\",\"at\":\"2100-01-01T00:00:00+00:00\",\"worker\":\"w/1\"}");
  auto status = work({"status"});
  EXPECT_EQ(status.out,
            "b2: 2 item(s) - 0 done, 0 running, 2 failed (1 waiting), 0 dead\n"
            "  waiting slow  1 attempt(s), next at 2100-01-01T01:00:00+00:00\n");
  EXPECT_EQ(work({"retry", "--dead"}).out, "nothing to retry - no items are out of attempts.\n");
  auto marked = work({"retry", "--batch", "b2", "--json"});
  EXPECT_EQ(marked.out, "{\n  \"reset\": 2,\n  \"batches\": [\n    {\n      \"batch\": \"b2\",\n"
                        "      \"reset\": 2\n    }\n  ]\n}\n");
  // The ledger's torn last line was ended before the markers were added.
  EXPECT_EQ(ledger_statuses(ledger("b2"))[1], (std::vector<std::string>{"error", "retry"}));
  EXPECT_EQ(work({"retry"}).out, "nothing to retry.\n");
}

// Item children are confined to the workspace, as sub-pipelines are; unreadable queue lines
// are skipped with one message.
TEST_F(WorkCommand, ChildrenOutsideTheWorkspaceAreRefused) {
  fs::create_directories(ws / "inner");
  write_text(ws / "outside.json", kQueueChild);
  write_text(ws / "x.csv", "id\n1\n");
  const fs::path inner = ws / "inner";
  write_text(inner / "batches" / "b3.ndjson",
             queue_line("b3", 0, "x", "../outside.json") + "{\"v\":1}\n");
  auto r = run_runner({"work", "--no-check", "--workspace", "inner"}, ws);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("sorbel-runner: 1 line(s) of " + (inner / "batches" / "b3.ndjson").string() +
                       " could not be read and were skipped\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("is outside the workspace"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(ws / "out_x.csv"));
}

// An item a run below admin queued runs as that run's own child would, whoever runs the worker:
// only a deployed pipeline. A row's value is held to the path rule in any item.
TEST_F(WorkCommand, AnItemQueuedBelowAdminRunsBelowAdmin) {
  write_text(ws / "pipelines" / "child.json", kQueueChild);
  write_text(ws / "alpha.csv", "id\n1\n");
  auto below = [](std::string line) { return line.insert(line.size() - 2, R"(,"belowAdmin":true)"); };
  write_batch("b4", below(queue_line("b4", 0, "alpha", "child.json")) +
                        below(queue_line("b4", 1, "alpha", "pipelines/child.json")) +
                        queue_line("b4", 2, "../alpha", "pipelines/child.json") +
                        queue_line("b4", 3, "alpha", "child.json"));
  auto r = work({"--no-check"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "ran 2, failed 2\n") << r.err;
  EXPECT_NE(r.err.find("b4 item alpha failed: sub-pipeline 'child.json': child.json is not a deployed pipeline (one in "
                       "the pipelines folder, or deployed by an admin), and this run was started below admin\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("b4 item ../alpha failed: sub-pipeline 'pipelines/child.json': node src: variable "
                       "'ITER_ITEM_NAME' would take the 'path' path out of where the pipeline puts it, so it is "
                       "refused"),
            std::string::npos)
      << r.err;
  const auto statuses = ledger_statuses(ledger("b4"));
  EXPECT_EQ(statuses.at(0), std::vector<std::string>{"error"});
  EXPECT_EQ(statuses.at(1), std::vector<std::string>{"ok"});
  EXPECT_EQ(statuses.at(2), std::vector<std::string>{"error"});
  EXPECT_EQ(statuses.at(3), std::vector<std::string>{"ok"});
}

// The lock check proves exclusion with a second process; the hidden probe answers for a held
// and a free lock.
TEST_F(WorkCommand, TheLockCheckAndItsProbe) {
  auto check = work({"--check"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "locks exclude correctly on " + ws.string() + " - safe to run workers here.\n");
  EXPECT_EQ(work({"--check", "--no-check"}).out, "--no-check was given, so nothing was tested.\n");

  auto held = probe_item_claim(ws, "k-1");
  ASSERT_TRUE(held);
  auto refused = work({"--lock-probe", ws.string(), "k-1"});
  EXPECT_EQ(refused.code, 0);
  EXPECT_EQ(refused.out, "REFUSED\n");
  held.reset();
  auto acquired = work({"--lock-probe", ws.string(), "k-1"});
  EXPECT_EQ(acquired.out, "ACQUIRED\n");
  EXPECT_TRUE(probe_item_claim(ws, "k-1"));  // the probe let it go again
}

TEST_F(WorkCommand, TextsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string w = ws.string();
  const Case cases[] = {
      {{}, 0, "nothing to do: no unfinished items in " + w + ".\n", ""},
      {{"status"}, 0, "no batches in " + w + "\n", ""},
      {{"status", "--json"}, 0, "[]\n", ""},
      {{"retry"}, 2, "", "sorbel-runner: no batches in " + w + "\n"},
      {{"status", "--batch", "nope"}, 2, "", "sorbel-runner: no batch `nope` in " + w + "\n"},
      {{"status", "--batch", "../x"}, 2, "", "sorbel-runner: no batch `../x` in " + w + "\n"},
      {{"--batch", "nosuch"}, 2, "", "sorbel-runner: no batch `nosuch` in " + w + "\n"},
      {{"--batch"}, 2, "", "sorbel-runner: --batch needs a value\n"},
      {{"--lock-probe", "x"}, 2, "", "sorbel-runner: --lock-probe needs a key\n"},
      {{"bogus"}, 2, "",
       "sorbel-runner: unknown command `work bogus` - expected `status`, `retry`, or no command to run items\n"},
      {{"bogus", "--workspace", "no/such/dir"}, 2, "",
       "sorbel-runner: workspace no/such/dir: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = work(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, c.code) << shown << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  for (const auto& args : {std::vector<std::string>{"--help", "status"}, std::vector<std::string>{"status", "--help"}}) {
    auto help = work(args);
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("sorbel-runner work - run queued batch items\n")) << help.out;
  }
}

}  // namespace
}  // namespace sorbel::e2e
