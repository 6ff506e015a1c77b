#pragma once
// Runs a SQL script through the real `duckdb` program of the build, the way the engine does:
// script on standard input, JSON output, stop at the first error.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include <sys/wait.h>

namespace sorbel::testing_util {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::filesystem::path duckdb_program() { return std::filesystem::path(SORBEL_BIN_DIR) / "duckdb"; }

inline bool duckdb_program_present() {
  std::error_code ec;
  return std::filesystem::is_regular_file(duckdb_program(), ec);
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder under the system temp folder, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("sorbel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// `database` is a path to a database file, or ":memory:".
inline CliRun run_duckdb_script(const TempDir& dir, const std::string& script,
                                const std::string& database = ":memory:") {
  std::string script_file = dir.file("script.sql"), err_file = dir.file("stderr.txt");
  std::ofstream(script_file, std::ios::binary) << script;
  std::string cmd = "'" + duckdb_program().string() + "' -no-init -json -bail '" + database + "' < '" +
                    script_file + "' 2> '" + err_file + "'";
  CliRun run;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = read_text(err_file);
  return run;
}

}  // namespace sorbel::testing_util

#define SKIP_WITHOUT_DUCKDB()                                                                \
  do {                                                                                       \
    if (!::sorbel::testing_util::duckdb_program_present())                                   \
      GTEST_SKIP() << "the duckdb program is not built yet: " << ::sorbel::testing_util::duckdb_program(); \
  } while (0)
