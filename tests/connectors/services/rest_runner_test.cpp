// The REST source through the real runner: a pipeline reads a scripted loopback API (no REST
// server is packaged here; tests/support/scripted_http_peer.h plays it) into a CSV file, and the
// incremental mark it proposes is written only when the whole run succeeds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_peer.h"

namespace sorbel {
namespace {

namespace e2e = sorbel::e2e;
namespace fs = std::filesystem;
using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;
using testing_peers::ScriptedRequest;

// Builds the pipeline as JSON values instead of text, so the URL and path need no escaping by
// hand. The tests rewrite the file with another sink path but the same node ids and incremental
// settings, so the later runs find the mark of the first.
std::string rest_pipeline(const std::string& url, const std::string& sink_path) {
  Json props = {{"url", url},
                {"responsePath", "$.items"},
                {"paginationType", "nextUrl"},
                {"nextUrlPath", "/next"},
                {"incrementalField", "updated_at"},
                {"incrementalInitial", "2024-01-01"},
                {"authType", "bearer"},
                {"authToken", "runner-secret-token"}};
  // In nlohmann initializer lists, a list made up only of string-and-value pairs becomes an object
  // and any other list an array. The extra braces around the nodes and the single edge are what
  // make them arrays, so removing a pair changes the document's shape.
  Json doc = {{"nodes",
               {{{"id", "src"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
                 {"data", {{"label", "API"}, {"componentId", "src.rest"}, {"properties", props}}}},
                {{"id", "out"}, {"type", "sink"}, {"position", {{"x", 1}, {"y", 0}}},
                 {"data", {{"label", "Out"}, {"componentId", "snk.csv"}, {"properties", {{"path", sink_path}}}}}}}},
              {"edges", {{{"id", "e1"}, {"source", "src"}, {"target", "out"}}}}};
  return doc.dump();
}

// Gives an empty list when nothing has been saved yet, because a recursive iterator throws on a
// folder that does not exist.
std::vector<fs::path> state_files(const fs::path& workspace) {
  std::vector<fs::path> out;
  if (!fs::exists(workspace / "state")) return out;
  for (const auto& entry : fs::recursive_directory_iterator(workspace / "state"))
    if (entry.is_regular_file()) out.push_back(entry.path());
  return out;
}

TEST(RestRunner, TheMarkIsSavedOnlyAfterTheWholeRunSucceeds) {
  e2e::TempDir dir;
  // The handler reads this by reference, so a later assignment changes what the API serves without
  // a new peer or port.
  std::string newest = "2024-02-01";
  ScriptedHttpPeer peer([&](const ScriptedRequest& r) {
    if (r.query.starts_with("page=2"))
      return ScriptedReply{.body = R"({"items":[{"id":3,"updated_at":")" + newest + R"("}],"next":null})"};
    return ScriptedReply{.body = R"({"items":[{"id":1,"updated_at":"2024-01-15"},{"id":2,"updated_at":"2024-01-20"}],)"
                                 R"("next":"?page=2"})"};
  });
  // The workspace is set to the test's own folder, which is where state_files looks for the saved
  // mark.
  const std::map<std::string, std::optional<std::string>> env{{"SORBEL_WORKSPACE", dir.path().string()}};
  e2e::write_text(dir.path() / "api.json", rest_pipeline(peer.base_url() + "/changes?since={incremental}", "out.csv"));

  auto first = e2e::run_runner({"--pipeline", "api.json"}, dir.path(), env);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("rest: materialized 3 rows (2 page(s)) into src"), std::string::npos) << first.out;
  // One header line and three rows.
  EXPECT_EQ(e2e::lines_of(e2e::read_text(dir.path() / "out.csv")).size(), 4u);
  ASSERT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(peer.requests()[0].target, "/changes?since=2024-01-01");
  // The next link "?page=2" is relative, so it keeps the path /changes and replaces the whole
  // query, and the since parameter is gone.
  EXPECT_EQ(peer.requests()[1].target, "/changes?page=2");
  const auto saved = state_files(dir.path());
  ASSERT_EQ(saved.size(), 1u);
  const std::string mark = e2e::read_text(saved[0]);
  // The mark is the largest updated_at over both pages: 2024-01-15 and 2024-01-20 come from the
  // first, 2024-02-01 from the second. It is kept with its type, here text.
  EXPECT_EQ(Json::parse(mark), (Json{{"value", "2024-02-01"}, {"type", "VARCHAR"}}));
  // The token reaches the API only, never the run's output or its log.
  EXPECT_EQ((first.out + first.err).find("runner-secret-token"), std::string::npos);
  // Counting the logs keeps the search for the token from passing merely because no log was
  // written.
  int logs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path().filename() != "runtime.log") continue;
    ++logs;
    EXPECT_EQ(e2e::read_text(entry.path()).find("runner-secret-token"), std::string::npos) << entry.path();
  }
  EXPECT_GE(logs, 1);

  // Newer rows, but the sink cannot write (its path is a folder): the run fails and the saved
  // mark stays where the last successful run left it.
  newest = "2024-03-01";
  // Makes requests()[0] below the first request of this run.
  peer.clear();
  fs::create_directories(dir.path() / "blocked.csv");
  e2e::write_text(dir.path() / "api.json", rest_pipeline(peer.base_url() + "/changes?since={incremental}", "blocked.csv"));
  auto failed = e2e::run_runner({"--pipeline", "api.json"}, dir.path(), env);
  EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
  ASSERT_GE(peer.request_count(), 1u);
  // The run starts from the saved mark, so the configured initial value of 2024-01-01 no longer
  // applies.
  EXPECT_EQ(peer.requests()[0].target, "/changes?since=2024-02-01");
  // Compared as raw text, so even a rewrite of the same value in another form would fail.
  EXPECT_EQ(e2e::read_text(saved[0]), mark);

  e2e::write_text(dir.path() / "api.json", rest_pipeline(peer.base_url() + "/changes?since={incremental}", "out.csv"));
  auto again = e2e::run_runner({"--pipeline", "api.json"}, dir.path(), env);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  // With a sink that can write, the same state file moves on to 2024-03-01. The failed run
  // therefore lost nothing, as its rows were still there to be read again.
  EXPECT_EQ(Json::parse(e2e::read_text(saved[0]))["value"], "2024-03-01");
}

}  // namespace
}  // namespace sorbel
