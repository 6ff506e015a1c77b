// 200 rows through xf.ai.llm at concurrency 8 against a loopback endpoint that answers each
// request in 50 ms. The ideal is 200 / 8 x 50 ms = 1.25 s; the target is at most 1.5x that.
// Reading and landing through the real duckdb are included, as in a run.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/code/code_runtimes.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/compilers/ai/ai_compiler.h"
#include "tests/support/ai_peer.h"

int main() {
  using namespace sorbel;
  namespace fs = std::filesystem;
  register_code_runtimes();
  const fs::path dir = fs::temp_directory_path() / fmt::format("sorbel_ai_bench_{}", std::random_device{}());
  fs::create_directories(dir);
  const std::string database = (dir / "run.duckdb").string();
  const fs::path duckdb = fs::path(SORBEL_BIN_DIR) / "duckdb";
  if (auto r = run_duckdb_sql(duckdb, database, "CREATE TABLE src AS SELECT range AS id, 'row ' || range AS text FROM range(200)"); !r) {
    std::cerr << r.error().display() << "\n";
    return 1;
  }
  // When the first request arrived and the last answer left, to tell the requests from the
  // reading and landing around them.
  std::mutex times_lock;
  std::optional<std::chrono::steady_clock::time_point> first_in, last_out;
  testing_support::AiPeer peer([&](const testing_support::AiPeerRequest&, std::size_t) {
    std::lock_guard g(times_lock);
    const auto now = std::chrono::steady_clock::now();
    if (!first_in) first_in = now;
    last_out = now + std::chrono::milliseconds(50);
    return testing_support::AiPeerReply{200, testing_support::chat_reply("answer", 5, 1), {}, 50};
  }, /*keep_alive=*/true);
  PipelineNode node;
  node.id = "out";
  Json props = {{"apiKey", "k"}, {"baseUrl", peer.base_url()}, {"concurrency", 8}};
  auto stage = compile_ai_step(node, "xf.ai.llm", props, NodeInputs{{"main", {"src"}}});
  if (!stage) return 1;
  EngineContext ctx = new_run_handle(duckdb);
  PlanStage plan;
  plan.node_id = "out";
  std::optional<std::string> pipeline;
  const auto start = std::chrono::steady_clock::now();
  auto r = native_executor(*find_native_kind("run_ai_llm"))(
      NativeCall{ctx, database, {}, plan, stage->settings, "out", &pipeline, nullptr, nullptr});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!r) {
    std::cerr << r.error().display() << "\n";
    return 1;
  }
  const double ideal = 200.0 / 8 * 0.050;
  fmt::print("ai_llm_bench: 200 rows, concurrency 8, 50 ms per request: {:.3f} s (ideal {:.2f} s, {:.2f}x; target <= 1.5x) "
             "{} requests in {:.3f} s\n", secs, ideal, secs / ideal, peer.count(),
             first_in ? std::chrono::duration<double>(*last_out - *first_in).count() : 0.0);
  return 0;
}
