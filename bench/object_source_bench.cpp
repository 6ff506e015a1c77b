// src.s3 of one large Parquet object from the loopback S3 stand-in (tests/connectors/remote/s3_fake.h,
// serving the object from a file), where DuckDB has no httpfs: the run's time against a plain GET of
// the same object into a file by curl, medians of runs taken side by side, and the peak resident
// memory of the run (the runner and its DuckDB children, the largest) for two object sizes, to
// show that it follows the memory limit setting, not the object.
//
// Usage: object_source_bench [megabytes=1024] [runs=5] [memory limit=1GB]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/connectors/remote/s3_fake.h"

namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a shell command; its wall time in seconds, and the peak resident memory (KiB) of the
// largest process it waited for.
struct Timed {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = 0;
};

Timed timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.max_rss_kib = usage.ru_maxrss;
  t.status = status;
  return t;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string pipeline(const std::string& endpoint) {
  return fmt::format(R"({{"nodes":[{{"id":"src","type":"source","position":{{"x":0,"y":0}},"data":{{"label":"In",
    "componentId":"src.s3","properties":{{"path":"s3://bkt/big.parquet","accessKey":"AKIDFAKE",
    "secretKey":"fake-secret-never-shown","endpoint":"http://{}","urlStyle":"path"}}}}}}],"edges":[]}})",
                     endpoint);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string memory_limit = argc > 3 ? argv[3] : "1GB";
  const fs::path bin(SORBEL_BIN_DIR);
  const fs::path dir = fs::temp_directory_path() / fmt::format("object-source-bench-{}", ::getpid());
  fs::create_directories(dir);
  sorbel::testing_support::S3Fake store;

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
    write_file(dir / "p.json", pipeline(store.endpoint()));
    const std::string get = fmt::format(
        "curl -s -f -o {}/got.parquet -H 'Authorization: AWS4-HMAC-SHA256 Credential=AKIDFAKE/x' "
        "-H 'x-amz-date: 20261219T000000Z' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' http://{}/bkt/big.parquet",
        dir.string(), store.endpoint());
    const std::string run = fmt::format(
        "cd {} && HOME={} SORBEL_EXTENSION_DOWNLOADS= {} --memory-limit {} --pipeline p.json > run.out 2>&1",
        dir.string(), dir.string(), (bin / "sorbel-runner").string(), memory_limit);
    std::vector<double> get_times, run_times;
    long run_rss = 0;
    for (int i = 0; i < runs; ++i) {
      Timed g = timed(get);
      Timed r = timed(run);
      if (g.status != 0 || r.status != 0) {
        std::fprintf(stderr, "a run failed; see %s/run.out\n", dir.string().c_str());
        return 1;
      }
      fs::remove(dir / "got.parquet");
      get_times.push_back(g.seconds);
      run_times.push_back(r.seconds);
      run_rss = std::max(run_rss, r.max_rss_kib);
    }
    const double object_mb = static_cast<double>(fs::file_size(object)) / (1024.0 * 1024.0);
    std::printf("object %.0f MiB, %d runs each: plain GET median %.3f s, src.s3 median %.3f s, ratio %.2f; "
                "peak resident memory of the run %.0f MiB (memory limit %s)\n",
                object_mb, runs, median(get_times), median(run_times), median(run_times) / median(get_times),
                static_cast<double>(run_rss) / 1024.0, memory_limit.c_str());
    fs::remove(object);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
