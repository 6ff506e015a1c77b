// A run killed outright (SIGKILL at a fault point) leaves what the next run must make sense of:
// its private folder, made before the record of its owner was in place, and its record still
// marked running, which the next run's sweep closes with what the killed run had logged of its
// nodes.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// src (in.csv) -> one (one.csv) and two (two.sqlite): the two sinks run one after the other.
constexpr const char* kKilledRunPipeline = R"({"nodes": [
  {"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "one", "position": {"x": 200, "y": 0}, "data": {"label": "One", "componentId": "snk.csv", "properties": {"path": "one.csv"}}},
  {"id": "two", "position": {"x": 200, "y": 100}, "data": {"label": "Two", "componentId": "snk.sqlite",
   "properties": {"database": "two.sqlite", "tableName": "t", "mode": "append"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "one"}, {"id": "e2", "source": "src", "target": "two"}]})";

struct KilledRunDir {
  TempDir dir;
  fs::path tmp;
  EnvChanges env;
  KilledRunDir() {
    tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    write_text(dir.path() / "p.json", kKilledRunPipeline);
    write_text(dir.path() / "in.csv", "id\n1\n2\n3\n");
    env = {{"SORBEL_WORKSPACE", dir.path().string()}, {"TMPDIR", tmp.string()}, {"SORBEL_TEMP_DIR", std::nullopt}};
  }
  ProcResult run(const std::string& kill_at = "") {
    EnvChanges with = env;
    if (!kill_at.empty()) with["SORBEL_TEST_KILL_AT"] = kill_at;
    return run_runner({"--pipeline", "p.json"}, dir.path(), with);
  }
  std::vector<std::string> run_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp))
      if (entry.path().filename().string().starts_with("sorbel_run_")) names.push_back(entry.path().filename().string());
    return names;
  }
  std::vector<nlohmann::json> receipts() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir.path() / "runs" / "receipts", ec))
      if (entry.path().extension() == ".json") out.push_back(nlohmann::json::parse(read_text(entry.path())));
    return out;
  }
};

// Killed between making its folder and recording its owner in it, the run leaves a folder whose
// name alone says whose it was; the next run removes it.
TEST(KilledRunLeftovers, APrivateFolderWithoutItsOwnerRecordIsSweptByTheNextRun) {
  KilledRunDir d;
  ProcResult killed = d.run("run-folder:1");
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;
  const std::vector<std::string> left = d.run_folders();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(fs::exists(d.tmp / left[0] / "owner"));

  ProcResult next = d.run();
  ASSERT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_EQ(d.run_folders(), std::vector<std::string>{});
}

// Killed right after its second sink committed, the run's swept record tells what it had
// logged: the source and the first sink finished with their rows, the second sink was running
// when the process was killed.
TEST(KilledRunLeftovers, TheSweptRecordOfAKilledRunNamesItsNodes) {
  KilledRunDir d;
  ProcResult killed = d.run("commit:2");
  ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out << killed.err;

  ProcResult next = d.run();
  ASSERT_EQ(next.code, 0) << next.out << next.err;
  std::vector<nlohmann::json> swept;
  for (const auto& receipt : d.receipts())
    if (receipt.value("status", "") == "interrupted") swept.push_back(receipt);
  ASSERT_EQ(swept.size(), 1u);
  nlohmann::json nodes = swept[0]["nodes"];
  for (auto& [id, node] : nodes.items()) node.erase("durationMs");
  EXPECT_EQ(nodes, nlohmann::json::parse(R"({
    "src": {"status": "ok", "kind": "view", "rows": 3},
    "two": {"status": "ok", "kind": "sink", "rows": 3},
    "one": {"status": "stopped", "kind": "sink",
            "note": "stopped: the run's process was killed while it ran; what it wrote may be partial, and a rerun writes again"}
  })")) << nodes.dump();
}

}  // namespace
}  // namespace sorbel::e2e
