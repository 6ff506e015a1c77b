// What a headless run tells about lineage: the column lineage in its signed manifest, and the
// OpenLineage events it writes when the workspace configures them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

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
  auto at = r.out.rfind(marker);
  ASSERT_NE(at, std::string::npos) << r.out;
  fs::path manifest = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
  if (manifest.is_relative()) manifest = ws.path() / manifest;
  auto body = nlohmann::ordered_json::parse(read_text(manifest))["body"];
  EXPECT_EQ(body["lineageResolved"], true);
  const auto expected = nlohmann::ordered_json::parse(R"([
      {"column": "order_id", "roots": [{"node": "orders", "column": "id"}]},
      {"column": "col2", "roots": [{"node": "orders", "column": "amount"}]},
      {"column": "amount", "roots": [{"node": "orders", "column": "amount"}]}])");
  EXPECT_EQ(body["lineage"]["T"], expected);
  EXPECT_EQ(body["lineage"]["out"], expected);
  EXPECT_FALSE(body["lineage"].contains("orders"));
  auto valid = run_runner({"--verify-manifest", manifest.string()}, ws.path());
  EXPECT_EQ(valid.out, "manifest : valid\n") << valid.err;
}

}  // namespace
}  // namespace sorbel::e2e
