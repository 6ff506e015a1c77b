// Benchmark: how long building the read of a CSV source with a declared schema takes on a large
// file, and how much memory it needs. Building the read looks at the file's header so that
// only columns the file has get a type; that must cost the header, not the file, so the time
// should stay in milliseconds and the peak RSS small whatever the file's size. A measurement,
// not a test: it never fails on a missed target.
//
//   build/bench/csv_probe_bench [MEGABYTES]     (default 200)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/builders/delimited_read.h"
#include "engine/doc/pipeline_doc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A folder of its own under the system's temporary folder, removed on exit.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "sorbel-csv-probe-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("csv_probe_bench: mkdtemp");
      std::exit(2);
    }
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

sorbel::Column column(std::string name, sorbel::ColumnType type) {
  sorbel::Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 200;
  if (megabytes <= 0) {
    std::fprintf(stderr, "usage: csv_probe_bench [MEGABYTES]\n");
    return 2;
  }
  TempFolder folder;
  const fs::path file = folder.path / "big.csv";
  {
    std::ofstream out(file, std::ios::binary);
    out << "id,region,customer,amount\n";
    const std::string row_tail = ",EU,customer-0042,1234.50\n";
    std::string block;
    for (long i = 0; block.size() < (1 << 20); ++i) block += std::to_string(i) + row_tail;
    for (long i = 0; i < megabytes; ++i) out << block;
    if (!out) {
      std::fprintf(stderr, "csv_probe_bench: cannot write %s\n", file.c_str());
      return 2;
    }
  }
  const long rss_before = peak_rss_kb();

  sorbel::Json props = sorbel::Json::object();
  props["path"] = file.string();
  const std::vector<sorbel::Column> declared{column("id", sorbel::ColumnType::Int64),
                                             column("amount", sorbel::ColumnType::Float64),
                                             column("missing", sorbel::ColumnType::Int32)};
  auto t0 = Clock::now();
  auto sql = sorbel::build_csv_source_sql(props, declared);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!sql) {
    std::fprintf(stderr, "csv_probe_bench: %s\n", sql.error().c_str());
    return 1;
  }
  std::printf("file          : %.0f MB\n", static_cast<double>(fs::file_size(file)) / 1e6);
  std::printf("header probe  : %.3f ms (target: milliseconds)\n", ms);
  std::printf("peak RSS      : %ld KB before, %ld KB after\n", rss_before, peak_rss_kb());
  std::printf("read          : %s\n", sql->c_str());
  return 0;
}
