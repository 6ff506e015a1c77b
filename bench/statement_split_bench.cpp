// Benchmark: splitting a script of many short statements, the way the duckdb program reads a
// stage's SQL. The splitter walks the script once, so the time grows with the script's length:
// 40,000 "SELECT 1;" lines should take a few milliseconds, not seconds. A measurement, not a
// test: it never fails on a missed target.
//
//   build/bench/statement_split_bench [STATEMENTS]     (default 40000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "duckdb-shell/statement_splitter.h"

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40000;
  std::string one_per_line;
  std::string one_line;
  for (std::size_t i = 0; i < count; ++i) {
    one_per_line += "SELECT 1;\n";
    one_line += "SELECT 1;";
  }
  auto measure = [](const char* label, const std::string& script) {
    auto t0 = std::chrono::steady_clock::now();
    auto statements = sorbel::shell::split_statements(script);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-24s %zu statements in %.2f ms\n", label, statements.size(), ms);
  };
  measure("one statement per line", one_per_line);
  measure("all on one line", one_line);
  return 0;
}
