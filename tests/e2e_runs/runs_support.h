#pragma once
// A scratch workspace with SORBEL_WORKSPACE pointed at it, and small pipeline texts that the
// real run loop executes with our duckdb program.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/exec/engine_context.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel::runs_support {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::read_file;
using testing_support::real_duckdb;
using testing_support::ScratchDir;
using testing_support::write_file;

// csv file -> csv file, both paths given as raw JSON string contents (placeholders allowed).
inline std::string copy_pipeline(const std::string& in, const std::string& out,
                                 const std::string& extra_node_props = "") {
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":")" + in + R"(")" + extra_node_props + R"(}}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":")" + out + R"("}}}],
   "edges":[{"id":"e1","source":"src","target":"out"}]})";
}

class WorkspaceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(real_duckdb())) GTEST_SKIP() << "duckdb not built";
    ws_env_.emplace("SORBEL_WORKSPACE", ws_.path().string());
    log_env_.emplace("SORBEL_LOG_DIR", std::nullopt);
    write_file(ws_ / "in.csv", "id,name\n1,a\n2,b\n3,c\n");
  }
  fs::path ws() const { return ws_.path(); }
  EngineContext handle() const { return new_run_handle(real_duckdb()); }

  ScratchDir ws_;
  std::optional<EnvOverride> ws_env_, log_env_;
};

}  // namespace sorbel::runs_support
