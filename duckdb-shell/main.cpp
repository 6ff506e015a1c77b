// The DuckDB command-line program of Sorbel: arguments in, exit code out.

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "duckdb-shell/large_stack.h"
#include "duckdb-shell/shell.h"
#include "engine/base/row_text_frame.h"
#include "engine/base/unclosed_exit.h"

namespace {

std::string read_all(std::FILE* in) {
  std::string data;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
  return data;
}

int run_program(int argc, char** argv) {
  try {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = sorbel::shell::parse_shell_args(args);
    if (!options) {
      std::fprintf(stderr, "%s\n", options.error().c_str());
      return 1;
    }
    if (const char* column = std::getenv(std::string(sorbel::kRowTextsVariable).c_str())) options->row_texts = column;
    if (const char* unclosed = std::getenv(std::string(sorbel::kExitUnclosedVariable).c_str()))
      options->exit_unclosed = options->database == unclosed;
    if (options->help) {
      std::fputs(sorbel::shell::kShellUsage, stdout);
      return 0;
    }
    if (options->version) return sorbel::shell::print_version(stdout, stderr);
    if (options->command) return sorbel::shell::run_script(*options, *options->command, stdout, stderr);
    if (options->open_after_script)
      return sorbel::shell::run_script_read_first(*options, [] { return read_all(stdin); }, stdout, stderr);
    // The database is opened before the script is read: the engine starts this program ahead of
    // its script, so that both happen while the script is still being made.
    return sorbel::shell::run_script_when_open(*options, [] { return read_all(stdin); }, stdout, stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: internal error: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "Error: internal error\n");
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Results of millions of rows go through a pipe to the engine: with the default 64 KiB pipe
  // the program waits for the reader after every few rows' worth of bytes. A larger pipe (up to
  // what the system allows without privileges; a refusal changes nothing) lets both run.
  (void)::fcntl(1, F_SETPIPE_SZ, 1 << 20);
  // Deeply nested input must end in DuckDB's error or a result, never in a stack overflow.
  return sorbel::shell::run_with_stack(sorbel::shell::kScriptStackBytes, [&] { return run_program(argc, argv); });
}
