// src.s3 of one large Parquet object from the loopback S3 stand-in (tests/connectors/remote/s3_fake.h,
// serving the object from a file; no real S3 peer is packaged here), where DuckDB has no httpfs:
//
// - speed: the run's time against a plain GET of the same object into a file by curl, medians of
//   runs taken side by side;
// - memory: the peak resident memory of the run (the runner and its DuckDB children: the largest
//   process, and the largest sum of the whole tree sampled every 10 ms) for a read filtered down
//   to 28 rows, without a memory limit and with the node's memoryLimitMb, next to plain DuckDB
//   running the same filtered read of the same file under the same limit. The run's peak should
//   follow the limit, not the object.
//
// Usage: object_source_bench [megabytes=1024] [runs=3] [memoryLimitMb=256]

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/connectors/remote/s3_fake.h"

namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident KiB of every process, and each one's parent, read from /proc.
std::map<pid_t, std::pair<pid_t, long>> process_table() {
  std::map<pid_t, std::pair<pid_t, long>> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    pid_t parent = 0;
    long rss = 0;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent = static_cast<pid_t>(std::atol(line.c_str() + 5));
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    out[pid] = {parent, rss};
  }
  ::closedir(proc);
  return out;
}

// The resident KiB of `root` and all its descendants now.
long tree_rss_kib(pid_t root) {
  const auto table = process_table();
  long sum = 0;
  for (const auto& [pid, entry] : table) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        sum += entry.second;
        break;
      }
      auto it = table.find(p);
      if (it == table.end()) break;
      p = it->second.first;
    }
  }
  return sum;
}

// Runs a shell command: its wall time, the peak resident memory (KiB) of the largest process it
// waited for, and the largest resident sum of its process tree seen while it ran.
struct Timed {
  double seconds = 0;
  long max_rss_kib = 0;
  long tree_peak_kib = 0;
  int status = 0;
};

Timed timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::atomic<bool> done{false};
  std::atomic<long> tree_peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      tree_peak = std::max(tree_peak.load(), tree_rss_kib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  done = true;
  sampler.join();
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.max_rss_kib = usage.ru_maxrss;
  t.tree_peak_kib = tree_peak.load();
  t.status = status;
  return t;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// src.s3 of the object, then `filter` (none: no filter node), into a CSV file.
std::string pipeline(const std::string& endpoint, const std::string& filter, const std::string& memory_limit_mb) {
  const std::string limit = memory_limit_mb.empty() ? "" : fmt::format(R"(,"memoryLimitMb":{})", memory_limit_mb);
  std::string nodes = fmt::format(R"({{"id":"src","type":"source","position":{{"x":0,"y":0}},"data":{{"label":"In",
    "componentId":"src.s3","properties":{{"path":"s3://bkt/big.parquet","accessKey":"AKIDFAKE",
    "secretKey":"fake-secret-never-shown","endpoint":"http://{}","urlStyle":"path"{}}}}}}})",
                                  endpoint, limit);
  std::string edges;
  std::string last = "src";
  if (!filter.empty()) {
    nodes += fmt::format(R"(,{{"id":"keep","type":"transform","position":{{"x":1,"y":0}},"data":{{"label":"Keep",
      "componentId":"xf.filter","properties":{{"predicate":"{}"{}}}}}}})",
                         filter, limit);
    edges = R"({"id":"e1","source":"src","target":"keep"})";
    last = "keep";
  }
  nodes += fmt::format(R"(,{{"id":"out","type":"sink","position":{{"x":2,"y":0}},"data":{{"label":"Out",
    "componentId":"snk.csv","properties":{{"path":"out.csv"{}}}}}}})",
                       limit);
  edges += fmt::format(R"({}{{"id":"e2","source":"{}","target":"out"}})", edges.empty() ? "" : ",", last);
  return fmt::format(R"({{"nodes":[{}],"edges":[{}]}})", nodes, edges);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string limit_mb = argc > 3 ? argv[3] : "256";
  const fs::path bin(SORBEL_BIN_DIR);
  const fs::path dir = fs::temp_directory_path() / fmt::format("object-source-bench-{}", ::getpid());
  fs::create_directories(dir);
  sorbel::testing_support::S3Fake store;
  const std::string runner = fmt::format("cd {} && HOME={} SORBEL_EXTENSION_DOWNLOADS= SORBEL_MEMORY_LIMIT= {}",
                                         dir.string(), dir.string(), (bin / "sorbel-runner").string());

  // Rows of about 48 bytes, stored uncompressed so that the file is as large as asked.
  for (std::uint64_t size : {megabytes / 4, megabytes}) {
    const std::uint64_t rows = size * 1024 * 1024 / 48;
    const fs::path object = dir / fmt::format("big-{}.parquet", size);
    Timed made = timed(fmt::format(
        "cd {} && {} :memory: -c \"COPY (SELECT range AS i, md5(range::VARCHAR) AS h, random() AS r FROM range({})) "
        "TO '{}' (FORMAT PARQUET, COMPRESSION 'uncompressed')\"",
        dir.string(), (bin / "duckdb").string(), rows, object.string()));
    if (made.status != 0) {
      std::fprintf(stderr, "could not write the object\n");
      return 1;
    }
    store.put_file("bkt", "big.parquet", object.string());
    const double object_mb = static_cast<double>(fs::file_size(object)) / (1024.0 * 1024.0);

    // Speed: the whole object read.
    write_file(dir / "whole.json", pipeline(store.endpoint(), "", ""));
    const std::string get = fmt::format(
        "curl -s -f -o {}/got.parquet -H 'Authorization: AWS4-HMAC-SHA256 Credential=AKIDFAKE/x' "
        "-H 'x-amz-date: 20261219T000000Z' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' http://{}/bkt/big.parquet",
        dir.string(), store.endpoint());
    std::vector<double> get_times, run_times;
    for (int i = 0; i < runs; ++i) {
      Timed g = timed(get);
      Timed r = timed(runner + " --pipeline whole.json > run.out 2>&1");
      if (g.status != 0 || r.status != 0) {
        std::fprintf(stderr, "a run failed; see %s/run.out\n", dir.string().c_str());
        return 1;
      }
      fs::remove(dir / "got.parquet");
      get_times.push_back(g.seconds);
      run_times.push_back(r.seconds);
    }
    std::printf("object %.0f MiB, %d runs each: plain GET median %.3f s, src.s3 median %.3f s, ratio %.2f\n", object_mb,
                runs, median(get_times), median(run_times), median(run_times) / median(get_times));

    // Memory: 28 rows kept of the object, with and without the node's limit, and DuckDB alone.
    const std::string filter = "i < 28";
    for (const std::string& limit : {std::string(), limit_mb}) {
      write_file(dir / "kept.json", pipeline(store.endpoint(), filter, limit));
      Timed r = timed(runner + " --pipeline kept.json > run.out 2>&1");
      if (r.status != 0) {
        std::fprintf(stderr, "a run failed; see %s/run.out\n", dir.string().c_str());
        return 1;
      }
      std::printf("  src.s3 -> filter (28 rows) -> csv, memoryLimitMb %s: largest process %.0f MiB, process tree %.0f MiB\n",
                  limit.empty() ? "unset" : limit.c_str(), mib(r.max_rss_kib), mib(r.tree_peak_kib));
    }
    // A source with a memory limit is a table (its own limit governs its work), so the run's
    // limited read compares with DuckDB's own table of the file under that limit.
    const std::string duck = fmt::format("cd {} && {}", dir.string(), (bin / "duckdb").string());
    Timed plain = timed(fmt::format("{} :memory: -c \"SET memory_limit='{}MB'; COPY (SELECT * FROM '{}' WHERE {}) "
                                    "TO 'plain.csv'\"",
                                    duck, limit_mb, object.string(), filter));
    fs::remove(dir / "plain.duckdb");
    Timed table = timed(fmt::format("{} plain.duckdb -c \"SET memory_limit='{}MB'; CREATE TABLE t AS SELECT * FROM '{}'\"",
                                    duck, limit_mb, object.string()));
    fs::remove(dir / "plain.duckdb");
    std::printf("  plain DuckDB, memory_limit %s MB: the filtered read of the file %.0f MiB, a table of the file %.0f MiB\n",
                limit_mb.c_str(), mib(plain.max_rss_kib), mib(table.max_rss_kib));
    fs::remove(object);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
