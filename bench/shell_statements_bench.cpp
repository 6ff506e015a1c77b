// Benchmark: a script of many short statements through the duckdb program against the same
// statements run in-process through DuckDB's C interface. The program hands DuckDB each
// statement on its own, so its time should grow with the number of statements as the
// library's does: target within 1.2x of the in-process loop. A measurement, not a test: it
// never fails on a missed target.
//
//   build/bench/shell_statements_bench [PROGRAM [STATEMENTS]]
//       PROGRAM     the duckdb program (default: the build's bin/duckdb)
//       STATEMENTS  number of "SELECT 1;" lines (default 20000)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/base/duckdb_capi.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the program with the script file on standard input and its output discarded; the
// exit code, or -1 when it could not start or did not exit normally.
int run_program(const std::string& program, const char* script_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script_path, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program, memory = ":memory:", no_init = "-no-init", json = "-json", bail = "-bail";
  char* argv[] = {arg0.data(), memory.data(), no_init.data(), json.data(), bail.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The statements one duckdb_query each on one in-memory connection; false on the first failure.
bool run_in_process(std::size_t count) {
  duckdb_database db = nullptr;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess) return false;
  duckdb_connection conn = nullptr;
  bool ok = duckdb_connect(db, &conn) == DuckDBSuccess;
  for (std::size_t i = 0; ok && i < count; ++i) {
    duckdb_result result{};
    ok = duckdb_query(conn, "SELECT 1;", &result) == DuckDBSuccess;
    duckdb_destroy_result(&result);
  }
  if (conn) duckdb_disconnect(&conn);
  duckdb_close(&db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 1 ? argv[1] : SORBEL_SHELL_PROGRAM;
  std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;

  char script_path[] = "/tmp/shell_statements_bench_XXXXXX";
  int fd = ::mkstemp(script_path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  std::string script;
  for (std::size_t i = 0; i < count; ++i) script += "SELECT 1;\n";
  bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  if (!written) {
    std::fprintf(stderr, "could not write the script\n");
    ::unlink(script_path);
    return 1;
  }

  auto t0 = Clock::now();
  int exit_code = run_program(program, script_path);
  double program_s = seconds_since(t0);
  ::unlink(script_path);

  t0 = Clock::now();
  bool in_process_ok = run_in_process(count);
  double library_s = seconds_since(t0);

  std::printf("%zu statements\n", count);
  std::printf("duckdb program   %8.3f s%s\n", program_s, exit_code == 0 ? "" : "  (did not succeed)");
  std::printf("C API in-process %8.3f s%s\n", library_s, in_process_ok ? "" : "  (did not succeed)");
  std::printf("ratio            %8.2fx (target 1.2x)\n", library_s > 0 ? program_s / library_s : 0.0);
  return 0;
}
