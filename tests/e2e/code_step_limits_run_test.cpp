// The jq and WebAssembly steps within the run's limits, through the real runner: a filter or
// module that runs without end stops at the run's time limit (maxRunSeconds) or its stop, and
// one that grows without end fails at its memory limit naming the node and the limit.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// in.csv -> `component` with `props` -> out.csv, with an optional time limit.
std::string limits_pipeline(const std::string& component, const nlohmann::json& props,
                            std::optional<int> max_run_seconds) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(R"({"nodes":[
    {"id":"in","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"step","type":"transform","position":{"x":1,"y":0},"data":{"label":"Step","componentId":"",
     "properties":{}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"in","target":"step"},{"id":"e2","source":"step","target":"out"}]})");
  doc["nodes"][1]["data"]["componentId"] = component;
  doc["nodes"][1]["data"]["properties"] = props;
  if (max_run_seconds) doc["maxRunSeconds"] = *max_run_seconds;
  return doc.dump();
}

nlohmann::json jq_props(const std::string& filter) {
  return {{"column", "doc"}, {"filter", filter}, {"outputColumn", "r"}};
}

nlohmann::json wasm_props() {
  return {{"path", "m.wat"}, {"inputColumn", "doc"}, {"outputColumn", "r"}};
}

const char* kEndlessWasm =
    "(module (memory (export \"memory\") 1)"
    " (func (export \"transform\") (param i32 i32) (result i64) (loop $l (br $l)) (i64.const 0)))";
const char* kGrowingWasm =
    "(module (memory (export \"memory\") 1)"
    " (func (export \"transform\") (param i32 i32) (result i64)"
    "  (if (i32.eq (memory.grow (i32.const 60000)) (i32.const -1)) (then unreachable)) (i64.const 0)))";

struct LimitCase {
  const char* name;
  std::string component;
  nlohmann::json props;
  const char* module;  // the WebAssembly module's text, or null
  std::optional<int> max_run_seconds;
  std::vector<std::string> said;  // one of these is in the output
};

class CodeStepLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(CodeStepLimits, EndTheRunQuicklyAndSayWhy) {
  const LimitCase& c = GetParam();
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,doc\n1,1\n");
  if (c.module) write_text(dir.path() / "m.wat", c.module);
  write_text(dir.path() / "p.json", limits_pipeline(c.component, c.props, c.max_run_seconds));
  const auto start = Clock::now();
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_LT(Clock::now() - start, 40s);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const std::string all = r.out + r.err;
  bool found = false;
  for (const std::string& text : c.said) found = found || all.find(text) != std::string::npos;
  EXPECT_TRUE(found) << all;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

const std::string kTimeLimit = "the run exceeded its time limit of 2s (maxRunSeconds) and was stopped";

INSTANTIATE_TEST_SUITE_P(
    Cases, CodeStepLimits,
    testing::Values(
        // Builds a billion-element array in one row: the time limit or the memory limit, whichever
        // comes first, ends it within seconds.
        LimitCase{"jq_building_without_end", "xf.jq", jq_props("[range(1e9)] | length"), nullptr, 2,
                  {kTimeLimit, "xf.jq: node 'step': the filter needed more than its memory limit of 1024 MiB on row 1"}},
        LimitCase{"jq_looping_without_end", "xf.jq", jq_props("reduce range(1e15) as $i (0; . + 1)"), nullptr, 2,
                  {kTimeLimit}},
        // A text that doubles forty times passes the memory limit within a second or two of work,
        // so the run ends on the memory limit alone, however busy the machine.
        LimitCase{"jq_growing_without_a_time_limit", "xf.jq", jq_props("reduce range(40) as $i (\"xxxxxxxx\"; . + .)"),
                  nullptr, std::nullopt,
                  {"xf.jq: node 'step': the filter needed more than its memory limit of 1024 MiB on row 1"}},
        LimitCase{"wasm_looping_without_end", "code.wasm", wasm_props(), kEndlessWasm, 2, {kTimeLimit}},
        LimitCase{"wasm_growing_past_its_limit", "code.wasm", wasm_props(), kGrowingWasm, std::nullopt,
                  {"wasm: node 'step': the module's memory would grow past its limit of 4096 pages (256 MiB)"}}),
    [](const auto& i) { return std::string(i.param.name); });

// A stop of the runner reaches a filter in the middle of a row: the helper is killed and the run
// ends cancelled.
TEST(CodeStepLimitsStop, AStopEndsAJqFilterThatNeverEnds) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,doc\n1,1\n");
  write_text(dir.path() / "p.json",
             limits_pipeline("xf.jq", jq_props("reduce range(1e15) as $i (0; . + 1)"), std::nullopt));
  BackgroundProgram runner(runner_bin(), {"--pipeline", "p.json"}, dir.path(), EnvChanges{},
                           dir.path() / "runner.out", dir.path() / "runner.err");
  ASSERT_TRUE(runner.started());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(runner.signal(SIGTERM));
  auto r = runner.wait_for(20s);
  ASSERT_TRUE(r) << "the runner did not stop";
  EXPECT_EQ(r->code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("\nstatus   : cancelled\n"), std::string::npos) << r->out << r->err;
}

}  // namespace
}  // namespace sorbel::e2e
