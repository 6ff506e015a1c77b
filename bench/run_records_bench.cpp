// Benchmark: the bookkeeping a recorded run adds, in a steady-state workspace (200 finished
// receipts, a 50-entry history of the pipeline, PIPELINES other histories): the start write of the
// receipt (with its resource pool), then its finish write (each prunes the receipts folder) and
// the history append with its event and metrics file, made as a run makes them
// (record_finished_run). Target: at most 5 ms in all. Each run is made by a fresh child
// process, as each headless run is its own process (nothing learnt by an earlier run's process helps). Prints medians. A
// measurement, not a test: it never fails on a missed target.
//
// Then, in the same workspace, a three-stage pipeline (csv -> filter -> csv) run ITERATIONS
// times through the whole headless run (`sorbel-runner`, its own process each time) and as
// many times through the engine's run entry alone (a fresh child process calling
// run_engine_pipeline): the difference of the medians is what the program's start, the run's
// preparation and its bookkeeping cost. Last, `sorbel-runner --help` against `true`: the fixed cost of
// starting the program, which nothing run before dispatch may raise.
//
//   build/bench/run_records_bench [ITERATIONS] [PIPELINES] [records-only]   (defaults 20 and 1000, the
//   pipeline itself included; records-only: the first measurement alone)
//
// With `workspaces` in place of PIPELINES: an 8-row three-stage run through the whole headless
// run (`sorbel-runner`) in workspaces of 10, 1,000, 10,000 and 100,000 pipelines (up to MAX, each
// other pipeline with a history of one run and the metrics file rendered once), the workspaces
// taken in turn, ITERATIONS runs in each; prints each median and its ratio to the 10-pipeline one.
// SORBEL_BENCH_RUNNER names another sorbel-runner to measure (a baseline build).
//
//   build/bench/run_records_bench [ITERATIONS] workspaces [MAX]   (MAX defaults to 100000)

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/doc/doc_reader.h"
#include "engine/records/run_history.h"
#include "engine/records/run_metrics.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"
#include "engine/runs/recorded_run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

sorbel::RunResult three_stage_result() {
  sorbel::RunResult result;
  result.duration_ms = 40;
  for (std::string id : {"src", "mid", "out"}) {
    sorbel::NodeRunStatus node;
    node.kind = id == "out" ? "sink" : "view";
    node.rows = 1000;
    node.duration_ms = 10;
    node.component = id == "out" ? "snk.csv" : "src.csv";
    result.nodes[id] = node;
  }
  return result;
}

void write_bench_file(const fs::path& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

const char* kEightRowPipeline = R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0}, "data": {"label": "Orders",
   "componentId": "src.csv", "properties": {"path": "small.csv"}}},
  {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0}, "data": {"label": "Big",
   "componentId": "xf.filter", "properties": {"predicate": "amount >= 20"}}},
  {"id": "out", "type": "sink", "position": {"x": 2, "y": 0}, "data": {"label": "Out",
   "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "keep"},
           {"id": "e2", "source": "keep", "target": "out"}]})";

// The 8-row run in workspaces of ever more pipelines, each workspace in turn.
int workspaces_bench(int iterations, int max_pipelines) {
  using namespace sorbel;
  std::string tmpl = (fs::temp_directory_path() / "sorbel-workspaces-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const char* other_runner = std::getenv("SORBEL_BENCH_RUNNER");
  const std::string runner =
      other_runner && *other_runner ? std::string(other_runner) : (fs::path(SORBEL_BIN_DIR) / "sorbel-runner").string();
  const std::string history = run_history_text({build_run_record(root, "x", three_stage_result(), "manual")});
  std::vector<int> sizes;
  for (int n : {10, 1000, 10000, 100000})
    if (n <= max_pipelines) sizes.push_back(n);
  std::vector<fs::path> spaces;
  auto run_in = [&](const fs::path& ws) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(ws.c_str()) != 0) ::_exit(2);
      std::FILE* null_out = std::freopen("/dev/null", "w", stdout);
      std::FILE* null_err = std::freopen("/dev/null", "w", stderr);
      (void)null_out;
      (void)null_err;
      ::execl(runner.c_str(), runner.c_str(), "--pipeline", "p.json", "--workspace", ".", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  for (int n : sizes) {
    const fs::path ws = root / fmt::format("ws{}", n);
    fs::create_directories(ws / "runs");
    for (int i = 0; i + 1 < n; ++i) write_bench_file(ws / "runs" / fmt::format("other{}.json", i), history);
    (void)write_metrics_file(ws);
    write_bench_file(ws / "small.csv",
                     "id,region,customer,amount\n1,EU,Acme,10\n2,US,Globex,60\n3,UK,Initech,75\n4,APAC,Umbrella,5\n"
                     "5,EU,Hooli,50\n6,US,Stark,49\n7,UK,Wayne,90\n8,APAC,Tyrell,20\n");
    write_bench_file(ws / "p.json", kEightRowPipeline);
    // The first run makes the workspace's folders and the pipeline's history.
    if (!run_in(ws) || !run_in(ws)) {
      std::fprintf(stderr, "run_records_bench: the run in %s failed\n", ws.c_str());
      return 1;
    }
    spaces.push_back(ws);
  }
  auto since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  std::vector<std::vector<double>> times(sizes.size());
  for (int i = 0; i < iterations; ++i) {
    // Each round starts one workspace later, so that none always runs on what another left warm.
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const std::size_t w = (k + static_cast<std::size_t>(i)) % sizes.size();
      auto start = Clock::now();
      run_in(spaces[w]);
      times[w].push_back(since(start));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double base = median(times[0]);
  for (std::size_t k = 0; k < sizes.size(); ++k)
    std::printf("8-row run among %d pipelines: median of %d %.2f ms, ratio %.2fx the run among %d\n", sizes[k],
                iterations, median(times[k]), median(times[k]) / base, sizes[0]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorbel;
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  if (argc > 2 && std::string_view(argv[2]) == "workspaces")
    return workspaces_bench(iterations, argc > 3 ? std::atoi(argv[3]) : 100000);
  const int pipelines = (argc > 2 ? std::atoi(argv[2]) : 1000) - 1;
  std::string tmpl = (fs::temp_directory_path() / "sorbel-records-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path ws = tmpl;
  const RunResult result = three_stage_result();
  auto nodes = collect_receipt_nodes(result);

  auto in_child = [](auto&& work) {
    std::fflush(stdout);  // or the child's stdio would write the parent's pending lines again
    pid_t pid = ::fork();
    if (pid == 0) {
      work();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  in_child([&] {
    for (int i = 0; i < 200; ++i) {
      RunReceipt r = start_run_record(ws, fmt::format("run-manual-old-{}", i), "manual", "old",
                                      "old.json", std::string(64, 'a'), std::nullopt);
      finish_run_record(ws, r, "ok", nodes);
    }
    for (int i = 0; i < 50; ++i) (void)record_run_history(ws, "p", build_run_record(ws, "p", result, "manual"));
    for (int i = 0; i < pipelines; ++i)
      (void)record_run_history(ws, fmt::format("other{}", i), build_run_record(ws, "x", result, "manual"));
  });

  // Per run: the whole, then its receipt writes and its history append apart.
  std::vector<double> total, receipts, history;
  auto since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  // The child reports its two part times through a pipe; the parent times the whole child.
  for (int i = 0; i < iterations; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    auto start = Clock::now();
    in_child([&] {
      auto begun = Clock::now();
      std::string id = fmt::format("run-manual-p-{}", i);
      ReceiptStart known;
      known.resourcePool = "default";
      RunReceipt r = start_run_record(ws, id, "manual", "p", "p.json", std::string(64, 'b'),
                                      std::nullopt, known);
      const double started = since(begun);
      // The finish as a run makes it: the receipt's last write and the history append (with
      // its event and metrics file) side by side.
      auto finishing = Clock::now();
      (void)record_finished_run(ws, "p", std::move(r), result, "manual");
      double parts[3];
      parts[0] = started;
      parts[1] = since(finishing);
      parts[2] = since(begun);
      (void)!::write(fds[1], parts, sizeof parts);
    });
    total.push_back(since(start));
    double parts[3] = {0, 0, 0};
    (void)!::read(fds[0], parts, sizeof parts);
    ::close(fds[0]);
    ::close(fds[1]);
    receipts.push_back(parts[0]);
    history.push_back(parts[1]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("run bookkeeping over %d runs in a workspace of %d pipelines, medians: %.2f ms in all (a child "
              "process each); %.2f ms the receipt's start write; %.2f ms its finish with the history, event "
              "and metrics\n",
              iterations, pipelines + 1, median(total), median(receipts), median(history));
  std::error_code ec;
  if (argc > 3 && std::string_view(argv[3]) == "records-only") {
    fs::remove_all(ws, ec);
    return 0;
  }

  // The whole headless run against the run entry alone, on the same small pipeline.
  const fs::path bin = SORBEL_BIN_DIR;
  {
    std::FILE* f = std::fopen((ws / "orders.csv").c_str(), "w");
    std::fputs("id,amount\n1,10\n2,25\n3,40\n", f);
    std::fclose(f);
    f = std::fopen((ws / "p.json").c_str(), "w");
    std::fputs(R"({"nodes": [
      {"id": "src", "type": "source", "position": {"x": 0, "y": 0}, "data": {"label": "Orders",
       "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
      {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0}, "data": {"label": "Big",
       "componentId": "xf.filter", "properties": {"predicate": "amount >= 20"}}},
      {"id": "out", "type": "sink", "position": {"x": 2, "y": 0}, "data": {"label": "Out",
       "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
     "edges": [{"id": "e1", "source": "src", "target": "keep"},
               {"id": "e2", "source": "keep", "target": "out"}]})", f);
    std::fclose(f);
  }
  auto spawn_quiet = [&](const std::vector<std::string>& argv) {
    return [argv, ws] {
      if (::chdir(ws.c_str()) != 0) ::_exit(2);
      std::FILE* null_out = std::freopen("/dev/null", "w", stdout);
      std::FILE* null_err = std::freopen("/dev/null", "w", stderr);
      (void)null_out;
      (void)null_err;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    };
  };
  auto timed = [&](auto&& work) {
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
      auto start = Clock::now();
      in_child(work);
      times.push_back(since(start));
    }
    return median(times);
  };
  const std::string runner = (bin / "sorbel-runner").string();
  const double whole = timed(spawn_quiet({runner, "--pipeline", "p.json", "--workspace", "."}));
  const double entry = timed([&] {
    if (::chdir(ws.c_str()) != 0) ::_exit(2);
    std::FILE* f = std::fopen("p.json", "r");
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    auto doc = parse_pipeline_doc(text);
    if (!doc) ::_exit(2);
    ::setenv("SORBEL_WORKSPACE", ".", 1);
    EngineContext ctx = new_run_handle(bin / "duckdb");
    ctx.capture_previews = false;
    (void)run_engine_pipeline(ctx, *doc, "p");
  });
  std::printf("three-stage run, medians of %d: whole headless run %.2f ms, run entry alone %.2f ms, "
              "difference %.2f ms (program start, preparation and bookkeeping)\n",
              iterations, whole, entry, whole - entry);
  const double help = timed(spawn_quiet({runner, "--help"}));
  const double nothing = timed(spawn_quiet({"/bin/true"}));
  std::printf("sorbel-runner --help %.2f ms against true %.2f ms: %.2f ms to start the program\n",
              help, nothing, help - nothing);

  fs::remove_all(ws, ec);
  return 0;
}
