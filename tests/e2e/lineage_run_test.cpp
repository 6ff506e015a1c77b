// What a headless run tells about lineage: the column lineage in its signed manifest, and the
// OpenLineage events it writes when the workspace configures them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/lineage/asset_catalog.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/lineage_receiver.h"

namespace sorbel::e2e {
namespace {

// The second expression has no alias, so the lineage has to name it by its position, col2. The
// first is a plain rename and the third passes through unchanged.
const char* kLineagePipeline = R"({"nodes": [
    {"id": "orders", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "T", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "T", "componentId": "code.sql",
              "properties": {"sql": "SELECT id AS order_id, amount * 2, amount FROM input"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "orders", "target": "T"},
            {"id": "e2", "source": "T", "target": "out"}]})";

// Each test builds its own, so files one test writes or removes cannot reach another. The folder
// belongs to dir, so the struct must outlive every use of path().
struct LineageWorkspace {
  TempDir dir;
  LineageWorkspace() {
    write_text(dir.path() / "orders.csv", "id,amount\n1,10\n2,25\n");
    write_text(dir.path() / "lp.json", kLineagePipeline);
  }
  fs::path path() const { return dir.path(); }
};

TEST(LineageRun, TheManifestCarriesTheColumnLineage) {
  LineageWorkspace ws;
  auto r = run_runner({"lp.json", "--manifest"}, ws.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string marker = "manifest : ";
  // Searches from the end, so the last such line counts if the marker appears more than once.
  auto at = r.out.rfind(marker);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Takes the text between the marker and the line's end. With the 11-character marker at 100 and
  // the newline at 130, that is 19 characters from 111.
  fs::path manifest = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
  // The runner worked inside the workspace but this test does not, so a relative path must be
  // resolved against it before reading.
  if (manifest.is_relative()) manifest = ws.path() / manifest;
  auto body = nlohmann::ordered_json::parse(read_text(manifest))["body"];
  EXPECT_EQ(body["lineageResolved"], true);
  const auto expected = nlohmann::ordered_json::parse(R"([
      {"column": "order_id", "roots": [{"node": "orders", "column": "id"}]},
      {"column": "col2", "roots": [{"node": "orders", "column": "amount"}]},
      {"column": "amount", "roots": [{"node": "orders", "column": "amount"}]}])");
  EXPECT_EQ(body["lineage"]["T"], expected);
  // The sink shows the same roots as T because lineage is traced back to the source's columns, not
  // to the node just before.
  EXPECT_EQ(body["lineage"]["out"], expected);
  // The source has no entry: its columns are where the roots end.
  EXPECT_FALSE(body["lineage"].contains("orders"));
  auto valid = run_runner({"--verify-manifest", manifest.string()}, ws.path());
  EXPECT_EQ(valid.out, "manifest : valid\n") << valid.err;
}

// Reads the whole log on each call, so events of earlier runs stay at the front and a later run's
// follow them.
std::vector<nlohmann::ordered_json> lineage_lines(const fs::path& ws) {
  std::vector<nlohmann::ordered_json> out;
  for (const std::string& line : lines_of(read_text(ws / "logs" / "openlineage.ndjson")))
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

TEST(LineageRun, RunsWriteAndPostOpenLineageEventsWhenConfigured) {
  LineageWorkspace ws;
  fs::create_directories(ws.path() / "receiver");
  lineage_receiver_support::LineageReceiver receiver(ws.path() / "receiver");
  ASSERT_TRUE(receiver.ready());
  write_text(ws.path() / "openlineage.json",
             R"({"namespace": "e2e", "endpoint": ")" + receiver.url("/ok") + R"("})");
  ASSERT_TRUE(build_asset_catalog(ws.path()));

  auto r = run_runner({"lp.json"}, ws.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("lineage"), std::string::npos) << r.err;
  auto events = lineage_lines(ws.path());
  ASSERT_EQ(events.size(), 2u);
  const std::string run_id = printed_run_id(r.out);
  // The receipt is found by the run id printed on the output. The START event must carry the
  // receipt's own time, so the two records of one run agree.
  auto receipt = nlohmann::json::parse(read_text(ws.path() / "runs" / "receipts" / (run_id + ".json")));
  EXPECT_EQ(events[0]["eventType"], "START");
  EXPECT_EQ(events[0]["eventTime"], receipt["at"]);
  // START names no inputs yet; the COMPLETE event below does.
  EXPECT_TRUE(events[0]["inputs"].empty());
  EXPECT_EQ(events[1]["eventType"], "COMPLETE");
  EXPECT_EQ(events[1]["run"]["facets"]["sorbel"]["runId"], run_id);
  EXPECT_EQ(events[1]["job"], nlohmann::ordered_json::parse(R"({"namespace": "e2e", "name": "lp"})"));
  ASSERT_EQ(events[1]["inputs"].size(), 1u);
  EXPECT_EQ(events[1]["inputs"][0]["namespace"], "file");
  // Only the end of the name is checked, as the temporary folder's path changes from run to run.
  EXPECT_TRUE(events[1]["inputs"][0]["name"].get<std::string>().ends_with("orders.csv"))
      << events[1]["inputs"][0];
  ASSERT_EQ(events[1]["outputs"].size(), 1u);
  EXPECT_EQ(events[1]["outputs"][0]["facets"]["outputStatistics"]["rowCount"], 2);
  // What went out is what was kept, byte for byte.
  const auto kept = lines_of(read_text(ws.path() / "logs" / "openlineage.ndjson"));
  ASSERT_EQ(receiver.requests().size(), 2u);
  // The receiver numbers bodies from 1 and kept starts at 0, so body(1) pairs with kept[0]. This
  // also checks that the events were posted in the order they were logged.
  EXPECT_EQ(receiver.body(1), kept[0]);
  EXPECT_EQ(receiver.body(2), kept[1]);

  // A run that fails ends with FAIL.
  fs::remove(ws.path() / "orders.csv");
  // With its input file removed, the source has nothing to read and the run must fail.
  auto failed = run_runner({"lp.json"}, ws.path());
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  events = lineage_lines(ws.path());
  // The failed run appends its own two events to the two already there, so index 3 is its last.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["eventType"], "FAIL");
  // The message is the bare word "error", with no detail of what went wrong.
  EXPECT_EQ(events[3]["run"]["facets"]["errorMessage"]["message"], "error");
}

}  // namespace
}  // namespace sorbel::e2e
