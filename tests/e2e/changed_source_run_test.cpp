// src.changed through the real runner: a pipeline named by a bare file name keeps its memory in
// the workspace "." (the runner's folder), and a run that fails in a later stage leaves that
// memory as it was, so the next run offers the same object again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/remote_peers.h"

namespace sorbel::e2e {
namespace {

std::string changed_pipeline(const std::string& uri, const std::string& out_path) {
  return R"({"nodes":[
    {"id":"changes","type":"source","position":{"x":0,"y":0},"data":{"label":"Changes",
     "componentId":"src.changed","properties":{"uri":")" + uri + R"("}}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":")" + out_path + R"("}}}],
    "edges":[{"id":"e1","source":"changes","target":"out"}]})";
}

TEST(ChangedSourceRun, BareFileNameKeepsStateInTheRunnersFolderAndAFailedRunKeepsItAsItWas) {
  TempDir dir;
  testing_support::HeadServer server;
  fs::create_directories(dir.path() / "peer");
  ASSERT_TRUE(server.start(dir.path() / "peer")) << server.log();
  server.answer_all(R"({"/r.csv": {"status": 200, "headers": {"ETag": "\"v1\""}}})");
  const std::string uri = server.url("/r.csv");
  write_text(dir.path() / "watch.json", changed_pipeline(uri, "out.csv"));
  const std::map<std::string, std::optional<std::string>> env{{"SORBEL_WORKSPACE", std::nullopt}};

  auto first = run_runner({"--pipeline", "watch.json"}, dir.path(), env);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const fs::path state = dir.path() / "state" / "watch" / "changes.json";
  ASSERT_TRUE(fs::exists(state)) << first.out;
  EXPECT_EQ(Json::parse(read_text(state))["seen"][uri], "etag=v1");
  EXPECT_NE(read_text(dir.path() / "out.csv").find(",new"), std::string::npos);

  auto second = run_runner({"--pipeline", "watch.json"}, dir.path(), env);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("changes              unchanged (0 rows)"), std::string::npos) << second.out;

  // The object changes, but the sink cannot write: the run fails and the memory stays.
  server.answer_all(R"({"/r.csv": {"status": 200, "headers": {"ETag": "\"v2\""}}})");
  const std::string saved = read_text(state);
  write_text(dir.path() / "watch.json", changed_pipeline(uri, "missing-folder/none/out.csv"));
  fs::create_directories(dir.path() / "missing-folder");
  write_text(dir.path() / "missing-folder" / "none", "a file where the folder should be");
  auto failed = run_runner({"--pipeline", "watch.json"}, dir.path(), env);
  EXPECT_NE(failed.code, 0) << failed.out;
  EXPECT_EQ(read_text(state), saved);

  write_text(dir.path() / "watch.json", changed_pipeline(uri, "out.csv"));
  auto again = run_runner({"--pipeline", "watch.json"}, dir.path(), env);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(read_text(dir.path() / "out.csv").find(",changed"), std::string::npos) << read_text(dir.path() / "out.csv");
  EXPECT_EQ(Json::parse(read_text(state))["seen"][uri], "etag=v2");
}

}  // namespace
}  // namespace sorbel::e2e
