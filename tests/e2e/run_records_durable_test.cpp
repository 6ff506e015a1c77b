// The records a run leaves (its receipt in every state, its history entry, its state files) each
// reach the disk before the rename that names them and have their folder synced after it; and a
// run log left ending in a cut line (a full disk) does not swallow the next run's first event.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/remote_peers.h"

namespace sorbel::e2e {
namespace {

const std::map<std::string, std::optional<std::string>> kRecordsEnv = {{"SORBEL_WORKSPACE", std::nullopt}};

// src.changed (a HEAD peer) -> out.csv: a run that writes a state file besides its receipt and
// history.
std::string records_pipeline(const std::string& uri) {
  return R"({"nodes":[
    {"id":"changes","type":"source","position":{"x":0,"y":0},"data":{"label":"Changes",
     "componentId":"src.changed","properties":{"uri":")" + uri + R"("}}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"changes","target":"out"}]})";
}

bool has_all(const std::string& line, const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
}

// For every rename in `lines` onto `target` (a path ending, e.g. "runs/watch.json") from a hidden
// partial name, or from "<target>.pending" (a state file's new text, written before the run's
// sinks and renamed into place after them): the file it renames is fsynced before it, and the
// folder `folder` (its whole path) after it and before the next rename onto `target`. What is
// missing, one line each; how many renames there were.
std::pair<std::string, int> record_ordering(const std::vector<std::string>& lines, const std::string& target,
                                            const std::string& folder) {
  std::string missing;
  int renames = 0;
  const std::string name = fs::path(target).filename().string();
  auto placing = [&](const std::string& line) {
    return has_all(line, {"rename", "sorbel-partial-", target + "\""}) ||
           has_all(line, {"rename", target + ".pending\"", target + "\""});
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!placing(lines[i])) continue;
    ++renames;
    if (lines[i].find(target + ".pending\"") != std::string::npos) {
      const std::string pending = name + ".pending";
      const bool data_first = std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                                          [&](const std::string& l) { return has_all(l, {"fsync(", pending + ">"}); });
      if (!data_first) missing += fmt::format("{}: no fsync of {} before its rename\n", target, pending);
      bool synced_after = false;
      for (std::size_t j = i + 1; j < lines.size() && !placing(lines[j]); ++j)
        if (has_all(lines[j], {"fsync(", "<" + folder + ">"})) {
          synced_after = true;
          break;
        }
      if (!synced_after) missing += fmt::format("{}: no fsync of {} after rename {}\n", target, folder, renames);
      continue;
    }
    // The renamed file's hidden name: "." + name + ".sorbel-partial-" + its suffix.
    const std::size_t at = lines[i].find("/." + name + ".sorbel-partial-");
    const std::size_t start = at == std::string::npos ? lines[i].find("\"." + name + ".sorbel-partial-") : at;
    if (start == std::string::npos) {
      missing += fmt::format("{}: no hidden name in {}\n", target, lines[i]);
      continue;
    }
    const std::string hidden = lines[i].substr(start + 1, lines[i].find('"', start + 1) - start - 1);
    const bool data_first = std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i),
                                        [&](const std::string& l) { return has_all(l, {"fsync(", hidden + ">"}); });
    if (!data_first) missing += fmt::format("{}: no fsync of {} before its rename\n", target, hidden);
    bool folder_after = false;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (placing(lines[j])) break;
      if (has_all(lines[j], {"fsync(", "<" + folder + ">"})) {
        folder_after = true;
        break;
      }
    }
    if (!folder_after) missing += fmt::format("{}: no fsync of {} after rename {}\n", target, folder, renames);
  }
  return {missing, renames};
}

TEST(RunRecordsDurable, EveryRecordIsSyncedBeforeItsNameAndItsFolderAfter) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace not installed";
  TempDir dir;
  testing_support::HeadServer server;
  fs::create_directories(dir.path() / "peer");
  ASSERT_TRUE(server.start(dir.path() / "peer")) << server.log();
  server.answer_all(R"({"/r.csv": {"status": 200, "headers": {"ETag": "\"v1\""}}})");
  write_text(dir.path() / "watch.json", records_pipeline(server.url("/r.csv")));
  const std::string ws = fs::canonical(dir.path()).string();

  auto r = run_program("/usr/bin/strace", {"-f", "-y", "-o", (dir.path() / "trace.txt").string(), "-e",
                                           "trace=fsync,fdatasync,rename,renameat,renameat2", runner_bin().string(),
                                           "--pipeline", "watch.json"},
                       dir.path(), kRecordsEnv);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string run_id = printed_run_id(r.out);
  ASSERT_FALSE(run_id.empty()) << r.out;
  ASSERT_TRUE(fs::exists(dir.path() / "state" / "watch" / "changes.json"));
  std::vector<std::string> lines;
  std::ifstream in(dir.path() / "trace.txt");
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  struct Record {
    std::string target, folder;
    int at_least;  // renames expected
  };
  const Record records[] = {
      // "running", then "ok".
      {"runs/receipts/" + run_id + ".json", ws + "/runs/receipts", 2},
      {"runs/watch.json", ws + "/runs", 1},
      {"state/watch/changes.json", ws + "/state/watch", 1},
      {"state/watch/changes.json.pending", ws + "/state/watch", 1},
      {"state/watch/.batch.pending", ws + "/state/watch", 1},
  };
  for (const Record& record : records) {
    auto [missing, renames] = record_ordering(lines, record.target, record.folder);
    EXPECT_GE(renames, record.at_least) << record.target;
    EXPECT_EQ(missing, "");
  }
}

TEST(RunRecordsDurable, ACutLineLeftInTheRunLogDoesNotSwallowTheNextRunsFirstEvent) {
  TempDir ws;
  write_text(ws.path() / "orders.csv", "id,amount\n1,10\n2,25\n3,40\n");
  write_text(ws.path() / "p.json", kParamFilterPipeline);
  const std::string cut = R"({"event":"stage_finished","level":"info","node_id":"out","run_id":"earli)";
  write_text(ws.path() / "logs" / "p" / "runtime.log", cut);

  auto run = run_runner({"p.json"}, ws.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string run_id = printed_run_id(run.out);
  ASSERT_FALSE(run_id.empty()) << run.out;

  auto logs = run_runner({"runs", "logs", run_id}, ws.path());
  ASSERT_EQ(logs.code, 0) << logs.err;
  const auto shown = lines_of(logs.out);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(nlohmann::json::parse(shown.front())["event"], "run_started") << logs.out;
  EXPECT_EQ(nlohmann::json::parse(shown.back())["event"], "run_finished") << logs.out;
  // The cut line stays as it was, on a line of its own.
  const auto file = lines_of(read_text(ws.path() / "logs" / "p" / "runtime.log"));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.front(), cut);
  EXPECT_EQ(file.size(), shown.size() + 1);
}

}  // namespace
}  // namespace sorbel::e2e
