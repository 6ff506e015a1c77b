// A run killed outright (SIGKILL) while DuckDB writes a local sink file cannot remove its
// partial file. The next run writing the same output removes it, and only what writers that are
// gone left there; `retention` reports and prunes the rest.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

// The longest each wait may take, not a fixed delay.
constexpr auto kKilledWriterWait = 30s;

constexpr const char* kKilledWriterPipeline = R"({"nodes": [
  {"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
  {"id": "out", "position": {"x": 200, "y": 0}, "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out/out.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";

// Sorted, because a directory iterator promises no order and the tests compare whole lists. The
// folder must exist, or the iterator throws.
std::vector<std::string> hidden_partials(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".sorbel-partial-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns a reference into status, so the caller must keep that document alive while it uses the
// result; a parsed temporary would leave it dangling.
const nlohmann::json& retention_category(const nlohmann::json& status, const std::string& name) {
  for (const auto& c : status["categories"])
    if (c["category"] == name) return c;
  // Static, so the reference is still valid after the return. Looking up a key in this const null
  // value throws, so a missing category fails the test instead of passing unseen.
  static const nlohmann::json kNone;
  return kNone;
}

TEST(KilledWriter, ItsPartialFileGoesWithTheNextWriteAndRetentionPrunesTheRest) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  write_text(dir.path() / "orders.csv", "id,amount\n1,10\n2,25\n");
  write_text(dir.path() / "p.json", kKilledWriterPipeline);
  // Known old content lets the test tell an untouched output from one the killed run had begun to
  // replace.
  write_text(dir.path() / "out" / "out.csv", "old\n");

  // Kept outside the block because the process id is needed later, in a made-up leftover's name
  // and in the text prune prints.
  pid_t killed = -1;
  {
    BackgroundProgram runner(runner_bin(), {"p.json", "--duckdb", partial_writing_duckdb(dir.path()).string()},
                             dir.path(), EnvChanges{{"TMPDIR", tmp.string()}}, dir.path() / "runner.out",
                             dir.path() / "runner.err");
    ASSERT_TRUE(runner.started());
    killed = runner.pid();
    // duckdb.pid is the sign that the writer has started. The check that follows relies on the
    // partial file being there by then.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() / "duckdb.pid"); }, kKilledWriterWait))
        << read_text(dir.path() / "runner.err");
    const std::vector<std::string> during = hidden_partials(dir.path() / "out");
    ASSERT_EQ(during.size(), 1u);
    // The writer's process id is in the name, before its random part.
    EXPECT_TRUE(during[0].starts_with(".out.csv.sorbel-partial-" + std::to_string(killed) + "-")) << during[0];
    const pid_t duckdb = std::stoi(read_text(dir.path() / "duckdb.pid"));
    // SIGKILL cannot be caught, so the runner gets no chance to remove the partial file itself.
    ASSERT_TRUE(runner.signal(SIGKILL));
    ASSERT_TRUE(runner.wait_for(kKilledWriterWait));  // reaped: its id names no process now
    // The child must be gone as well before the folder is read again, or it could still be
    // changing what is there.
    ASSERT_TRUE(wait_until([&] { return process_gone(duckdb); }, kKilledWriterWait))
        << "DuckDB outlived the killed runner";
  }
  const std::vector<std::string> left = hidden_partials(dir.path() / "out");
  ASSERT_EQ(left.size(), 1u) << "a killed run cannot clean up after itself";
  EXPECT_EQ(read_text(dir.path() / "out" / "out.csv"), "old\n");

  // A writer still at work on the same output, and another output's leftover.
  BackgroundProgram sleeper("/bin/sleep", {"60"}, dir.path(), {}, dir.path() / "sleep.out",
                            dir.path() / "sleep.err");
  ASSERT_TRUE(sleeper.started());
  // The two names differ from the real leftover in one respect each: this one has the right output
  // but a process that still runs, the next has a dead process but another output. The coming
  // write may remove neither. The sleeper has to outlive every check below.
  const std::string live = ".out.csv.sorbel-partial-" + std::to_string(sleeper.pid()) + "-LiveLiveLive";
  const std::string other = ".other.csv.sorbel-partial-" + std::to_string(killed) + "-OtherOtherOt";
  write_text(dir.path() / "out" / live, "being written");
  write_text(dir.path() / "out" / other, "half");

  auto again = run_runner({"p.json"}, dir.path(), {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(read_text(dir.path() / "out" / "out.csv"), "id,amount\n1,10\n2,25\n");
  std::vector<std::string> expected{live, other};
  // Needed because hidden_partials sorts: ".other" comes before ".out", so the list turns into
  // other, live.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hidden_partials(dir.path() / "out"), expected);

  auto status = run_runner({"retention", "status", "--json"}, dir.path());
  ASSERT_EQ(status.code, 0) << status.err;
  const nlohmann::json status_doc = nlohmann::json::parse(status.out);
  const auto& partials = retention_category(status_doc, "partials");
  EXPECT_EQ(partials["files"], 2) << status.out;
  // Status counts the live writer's file too: 13 bytes of "being written" and 4 of "half" make 17.
  // Prune below takes just the 4.
  EXPECT_EQ(partials["bytes"], 17) << status.out;

  auto prune = run_runner({"retention", "prune"}, dir.path());
  ASSERT_EQ(prune.code, 0) << prune.err;
  // Matching from the start of the output also shows that no other file is listed ahead of this
  // one.
  EXPECT_TRUE(prune.out.starts_with("partials            4  ./out/" + other + "  (left by process " +
                                    std::to_string(killed) + ", which is gone)\n"))
      << prune.out;
  EXPECT_NE(prune.out.find("removed 1 file(s), 4 bytes"), std::string::npos) << prune.out;
  // The live writer's file survives prune, since the process named in it is still running.
  EXPECT_EQ(hidden_partials(dir.path() / "out"), std::vector<std::string>{live});
}

}  // namespace
}  // namespace sorbel::e2e
