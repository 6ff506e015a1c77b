// A file sink whose folder cannot take its partial file fails on the sink node, with the
// system's reason and the folder named, whether the run goes as one script or stage by stage.

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// csv -> a sink of `component` writing out/<file>; with `walk` the sink's retry setting keeps it
// out of the whole-run script.
std::string folder_fault_pipeline(const std::string& component, const std::string& file, bool walk) {
  const std::string retry = walk ? R"(, "retryAttempts": 2)" : "";
  return R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
     "data": {"label": "Out", "componentId": ")" +
         component + R"(", "properties": {"path": "out/)" + file + "\"" + retry + R"(}}}],
  "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
}

TEST(SinkFolderFault, TheSinkNodeFailsNamingTheFolderAndTheReason) {
  if (!fs::exists(runner_bin())) GTEST_SKIP() << "sorbel-runner is not built: " << runner_bin();
  struct Obstacle {
    std::string name;
    std::string reason;
  };
  // A file where the folder should be works for any user; a read-only folder only below root,
  // whom modes do not stop.
  std::vector<Obstacle> obstacles{{"file", "Not a directory"}};
  if (::geteuid() != 0) obstacles.push_back({"read-only", "Permission denied"});
  for (const Obstacle& obstacle : obstacles) {
    for (const auto& [component, file] : std::vector<std::pair<std::string, std::string>>{
             {"snk.csv", "out.csv"}, {"snk.parquet", "out.parquet"}}) {
      for (const bool walk : {false, true}) {
        SCOPED_TRACE(obstacle.name + " " + component + (walk ? " stage by stage" : " as one script"));
        TempDir dir;
        write_text(dir.path() / "orders.csv", "id,amount\n1,10\n2,25\n");
        write_text(dir.path() / "p.json", folder_fault_pipeline(component, file, walk));
        if (obstacle.name == "file") {
          write_text(dir.path() / "out", "not a folder\n");
        } else {
          fs::create_directories(dir.path() / "out");
          fs::permissions(dir.path() / "out", fs::perms::owner_read | fs::perms::owner_exec);
        }
        const EnvChanges env{{"SORBEL_WORKSPACE", std::nullopt},
                             {"SORBEL_LOG_DIR", std::nullopt},
                             {"SORBEL_EXTENSION_DOWNLOADS", "0"}};
        ProcResult r = run_runner({"--pipeline", "p.json", "--duckdb", duckdb_bin().string()}, dir.path(), env);
        if (obstacle.name != "file") fs::permissions(dir.path() / "out", fs::perms::owner_all);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("error    : Out (out): could not create a partial file beside out/" + file +
                             " in the folder out: " + obstacle.reason + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\n  out                  error\n"), std::string::npos) << r.out;

        std::vector<fs::path> receipts;
        for (const auto& entry : fs::directory_iterator(dir.path() / "runs" / "receipts"))
          receipts.push_back(entry.path());
        ASSERT_EQ(receipts.size(), 1u);
        const nlohmann::json receipt = nlohmann::json::parse(read_text(receipts[0]), nullptr, false);
        ASSERT_TRUE(receipt.is_object()) << read_text(receipts[0]);
        EXPECT_EQ(receipt.value("status", ""), "error");
        ASSERT_TRUE(receipt["nodes"].contains("out")) << receipt.dump();
        EXPECT_EQ(receipt["nodes"]["out"].value("status", ""), "error") << receipt.dump();
        EXPECT_EQ(receipt["nodes"]["out"].value("kind", ""), "sink") << receipt.dump();
      }
    }
  }
}

}  // namespace
}  // namespace sorbel::e2e
