// A pipeline whose transforms form one long chain runs through the real sorbel-runner and
// gives the rows of every step, however deep the chain.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// src (ids 1..count + kept) -> n1 .. n<count> -> out.csv, where node i drops the row with id i.
std::string filter_chain(int count) {
  std::string nodes = R"({"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Ids", "componentId": "src.csv", "properties": {"path": "ids.csv"}}})";
  std::string edges;
  std::string previous = "src";
  for (int i = 1; i <= count; ++i) {
    std::string id = "n" + std::to_string(i);
    nodes += R"(,
    {"id": ")" + id + R"(", "type": "transform", "position": {"x": 0, "y": 0},
     "data": {"label": "Drop", "componentId": "xf.filter",
              "properties": {"predicate": "id <> )" + std::to_string(i) + R"("}}})";
    edges += R"({"id": "e)" + id + R"(", "source": ")" + previous + R"(", "target": ")" + id +
             R"(", "sourceHandle": "main", "targetHandle": "main"},
    )";
    previous = id;
  }
  nodes += R"(,
    {"id": "out", "type": "sink", "position": {"x": 0, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}})";
  edges += R"({"id": "eout", "source": ")" + previous +
           R"(", "target": "out", "sourceHandle": "main", "targetHandle": "main"})";
  return "{\"nodes\": [" + nodes + "],\n\"edges\": [" + edges + "]}";
}

// A thousand steps: far past both the depth at which the chain is cut into tables and the
// depth at which DuckDB refuses a nest of views.
TEST(DeepChain, AThousandStepChainRunsAndKeepsEveryStepsRows) {
  constexpr int kSteps = 1000;
  constexpr int kKept = 50;
  TempDir dir;
  std::string ids = "id\n";
  for (int i = 1; i <= kSteps + kKept; ++i) ids += std::to_string(i) + "\n";
  write_text(dir.path() / "ids.csv", ids);
  write_text(dir.path() / "p.json", filter_chain(kSteps));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err.substr(0, 4000);
  std::vector<std::string> expected{"id"};
  for (int i = kSteps + 1; i <= kSteps + kKept; ++i) expected.push_back(std::to_string(i));
  std::vector<std::string> lines = lines_of(read_text(dir.path() / "out.csv"));
  if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace sorbel::e2e
