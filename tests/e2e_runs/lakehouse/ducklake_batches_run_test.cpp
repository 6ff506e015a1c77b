// An incremental run into snk.ducklake, through the real runner, killed where the lake's commit
// and the save of the run's mark part ways (SORBEL_TEST_KILL_AT), on a catalog in each host the
// layer reaches. The commit keeps the run's batch in its snapshot, so the next run finds a batch
// that landed and saves its mark without delivering the rows again, and delivers one that did not
// land; a publish group's one snapshot answers for each of its members.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e_runs/lakehouse/ducklake_layer_support.h"

namespace sorbel::e2e {
namespace {

namespace fs = std::filesystem;
using testing_lake::LakeRun;

std::string lake_batch_ids_csv(int last) {
  std::string out = "id\n";
  for (int i = 1; i <= last; ++i) out += std::to_string(i) + "\n";
  return out;
}

template <class H>
class LakeBatchRun : public LakeRun<H> {
 protected:
  // in_{name}.csv -> inc (xf.incremental on id) -> the sinks, each appending to its table; the
  // pipeline is {name}.json, so each case keeps a state of its own.
  std::string pipeline(const std::string& name, bool group) const {
    auto sink = [&](const std::string& id, const std::string& table) {
      return fmt::format(
          R"({{"id":"{}","position":{{"x":2,"y":0}},"data":{{"label":"Out {}","componentId":"snk.ducklake","properties":{{{}, "tableName":"{}", "mode":"append"{}}}}}}})",
          id, id, this->lake_props(), table, group ? R"(, "publishGroup":"g")" : "");
    };
    std::string nodes = fmt::format(
        R"({{"id":"src","position":{{"x":0,"y":0}},"data":{{"label":"In","componentId":"src.csv","properties":{{"path":"in_{}.csv"}}}}}},
          {{"id":"inc","position":{{"x":1,"y":0}},"data":{{"label":"Inc","componentId":"xf.incremental","properties":{{"column":"id"}}}}}},
          {})",
        name, sink("out", name));
    std::string edges = R"({"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"out"})";
    if (group) {
      nodes += ",\n" + sink("more", name + "_more");
      edges += R"(,{"id":"e3","source":"inc","target":"more"})";
    }
    return fmt::format(R"({{"nodes":[{}],"edges":[{}]}})", nodes, edges);
  }

  ProcResult run_case(const std::string& name, const EnvChanges& extra = {}) {
    EnvChanges env = this->env_;
    for (const auto& [key, value] : extra) env[key] = value;
    return run_runner({"--pipeline", name + ".json"}, this->dir_.path(), env);
  }

  // The ids of each of `tables` as src.ducklake reads them, sorted, joined by blanks: one run,
  // each table through a source of its own into a CSV file of its own.
  std::vector<std::string> ids(const std::vector<std::string>& tables) {
    std::string nodes, edges;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const std::string n = std::to_string(i);
      nodes += (i ? ", " : "") +
               pipeline_node("read" + n, "src.ducklake",
                             fmt::format(R"({{{}, "tableName": "{}"}})", this->lake_props(), tables[i])) +
               ", " + pipeline_node("ids" + n, "snk.csv", fmt::format(R"({{"path": "ids{}.csv"}})", n));
      edges += (i ? ", " : "") + pipeline_edge("read" + n, "ids" + n);
    }
    write_text(this->dir_.path() / "ids.json", "{\"nodes\": [" + nodes + "], \"edges\": [" + edges + "]}");
    for (std::size_t i = 0; i < tables.size(); ++i) {
      std::error_code gone;
      fs::remove(this->dir_.path() / fmt::format("ids{}.csv", i), gone);
    }
    ProcResult r = run_runner({"--pipeline", "ids.json"}, this->dir_.path(), this->env_);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      std::istringstream lines(read_text(this->dir_.path() / fmt::format("ids{}.csv", i)));
      std::vector<long> found;
      std::string line;
      std::getline(lines, line);  // the header
      while (std::getline(lines, line))
        if (!line.empty()) found.push_back(std::stol(line));
      std::sort(found.begin(), found.end());
      std::string text;
      for (long id : found) text += (text.empty() ? "" : " ") + std::to_string(id);
      out.push_back(text);
    }
    return out;
  }

  // Every table of `tables` holds the ids `want`.
  void expect_ids(const std::vector<std::string>& tables, const std::string& want) {
    const std::vector<std::string> found = ids(tables);
    for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(found[i], want) << tables[i];
  }

  // The notes the receipts of finished runs give node `node` about an earlier run's batch.
  std::string batch_note(const std::string& node) {
    std::string notes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(this->dir_.path() / "runs" / "receipts", ec)) {
      if (entry.path().extension() != ".json") continue;
      const nlohmann::json receipt = nlohmann::json::parse(read_text(entry.path()));
      if (receipt.value("status", "") == "interrupted" || !receipt["nodes"].contains(node)) continue;
      const std::string note = receipt["nodes"][node].value("note", "");
      if (note.find("the batch of run") != std::string::npos) notes += note;
    }
    return notes;
  }

  // Run A loads ids 1..3; run B, over ids 1..6, is killed at `point`; run C loads what is left.
  // `landed` says whether B's commit was made before the kill.
  void killed_at(const std::string& point, bool landed, bool group) {
    const std::string name = fmt::format("{}{}_{}", group ? "g" : "t", point.substr(0, point.find(':')),
                                         point.substr(point.find(':') + 1));
    SCOPED_TRACE(name);
    // One workspace for every case: the receipts of earlier cases are told apart by their notes'
    // run ids, so each case starts from a clean receipts folder.
    std::error_code ec;
    fs::remove_all(this->dir_.path() / "runs" / "receipts", ec);
    write_text(this->dir_.path() / (name + ".json"), pipeline(name, group));
    write_text(this->dir_.path() / ("in_" + name + ".csv"), lake_batch_ids_csv(3));
    ProcResult a = run_case(name);
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    write_text(this->dir_.path() / ("in_" + name + ".csv"), lake_batch_ids_csv(6));
    ProcResult b = run_case(name, {{"SORBEL_TEST_KILL_AT", point}});
    ASSERT_EQ(b.code, 128 + SIGKILL) << b.out << b.err;
    std::vector<std::string> tables{name};
    if (group) tables.push_back(name + "_more");
    expect_ids(tables, landed ? "1 2 3 4 5 6" : "1 2 3");

    ProcResult c = run_case(name);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    expect_ids(tables, "1 2 3 4 5 6");
    const std::string note = batch_note("out");
    if (landed) {
      EXPECT_NE(note.find("had landed before that run ended without saving its mark; its mark was saved now, and its "
                          "rows were not delivered again"),
                std::string::npos)
          << note;
    } else {
      EXPECT_NE(note.find("had not landed when that run ended without saving its mark; its rows were delivered again"),
                std::string::npos)
          << note;
    }
    // Nothing is left for a fourth run.
    ProcResult d = run_case(name);
    ASSERT_EQ(d.code, 0) << d.out << d.err;
    expect_ids(tables, "1 2 3 4 5 6");
  }
};

TYPED_TEST_SUITE(LakeBatchRun, testing_lake::LakeHosts, testing_lake::LakeHostNames);

// state:2 after the batch is recorded and before the sink writes, commit:1 right after the lake's
// commit, state:3 before the marks are promoted.
TYPED_TEST(LakeBatchRun, AKillBetweenTheCommitAndTheMarkDeliversTheBatchOnce) {
  this->killed_at("state:2", false, false);
  this->killed_at("commit:1", true, false);
  this->killed_at("state:3", true, false);
}

// The member before the committer writes nothing itself (commit:1 follows it); the committer's
// one snapshot (commit:2 follows it) holds the batch for both.
TYPED_TEST(LakeBatchRun, APublishGroupsSnapshotAnswersForEveryMember) {
  this->killed_at("commit:1", false, true);
  this->killed_at("commit:2", true, true);
}

}  // namespace
}  // namespace sorbel::e2e
