// `quickstart`: a working pipeline in the current folder in one step.

#include <cstdio>
#include <cstring>

#include "engine/base/process/child_environment.h"
#include "engine/base/process/child_process.h"
#include "engine/context/process_env.h"
#include "engine/runs/quickstart_workspace.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// Writes the sample files, runs the sample pipeline in a child process of this same executable and
// shows the start of its output. The order matters: the overwrite check comes before the first
// write, and the files must be in place before the child starts. Exit code 2 means that the
// arguments, the files or the launch failed, and 1 that the pipeline ran without success.
constexpr std::string_view kQuickstartUsage =
    "usage: sorbel-runner quickstart [--force|-f]\n"
    "\n"
    "Writes a sample workspace into the current folder (orders.csv and\n"
    "pipelines/quickstart.json) and runs it. Refuses to overwrite those files\n"
    "unless --force is given.\n";

}  // namespace

int run_quickstart_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kQuickstartUsage);
  bool force = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--force" || args[i] == "-f") {
      force = true;
      continue;
    }
    std::fprintf(stderr, "sorbel quickstart: unknown flag %s\n", args[i].c_str());
    return 2;
  }

  const std::filesystem::path here = ".";
  if (!force) {
    // Checked ahead of the write loop, so a refusal leaves the folder as it was. With --force the
    // check is skipped and the loop writes straight away.
    if (auto absent = check_quickstart_files_absent(here); !absent) {
      std::fprintf(stderr, "sorbel quickstart: %s\n", absent.error().c_str());
      return 2;
    }
  }
  std::printf("\nSorbel quickstart\n\n");
  for (const QuickstartFile& file : quickstart_files()) {
    if (auto written = write_quickstart_file(here, file); !written) {
      std::fprintf(stderr, "sorbel quickstart: %s\n", written.error().c_str());
      return 2;
    }
    // The note is printed by length with %.*s, which takes an int, hence the cast; it need not end
    // in a null byte.
    std::printf("  created  %s%.*s\n", file.path.c_str(), static_cast<int>(file.note.size()),
                file.note.data());
  }
  const std::filesystem::path pipeline = quickstart_pipeline_path();
  std::printf("\nRunning %s ...\n\n", pipeline.c_str());
  // The child's output is captured and shown after it ends, so without this flush a buffered
  // "Running" line could stay hidden for the whole run.
  std::fflush(stdout);

  auto exe = current_exe_path();
  if (!exe) {
    std::fprintf(stderr, "sorbel quickstart: locating this executable: %s\n", exe.error().c_str());
    return 2;
  }
  ChildSpec spec;
  spec.program = *exe;
  spec.args = {"--pipeline", pipeline.string(), "--workspace", "."};
  // Both streams are captured because quickstart_run_lines builds the printed lines from the two
  // together.
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.own_process_group = false;  // Ctrl-C reaches the run as it reaches us
  spec.env_set = engine_secret_environment();  // the run is the engine itself
  auto child = run_child(spec);
  if (!child) {
    std::fprintf(stderr, "sorbel quickstart: running the pipeline: %s\n",
                 std::strerror(child.error().os_error));
    return 2;
  }
  // Printed before the status is looked at, so that a failed run still shows its lines above the
  // closing message.
  for (const std::string& line : quickstart_run_lines(child->out, child->err))
    std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (child->shell_status() != 0) {
    std::fprintf(stderr,
                 "\nsorbel quickstart: the pipeline did not complete. If the DuckDB engine is "
                 "missing, install it with `pip install duckdb-cli` or set SORBEL_DUCKDB_BIN.\n");
    return 1;
  }

  // When no head can be read the section is left out and the command still succeeds.
  if (auto head = quickstart_output_head(here)) {
    std::printf("\nout.csv:\n\n");
    for (const std::string& line : *head) std::printf("  %s\n", line.c_str());
  }

  std::printf("\nNext:\n");
  std::printf("  sorbel-runner validate            compile-check every pipeline (no engine needed)\n");
  // The quickstart folder is the workspace: without --workspace a run would keep its state and
  // receipts beside the pipeline file, out of sight of `serve --workspace .`.
  std::printf("  sorbel-runner --pipeline %s --workspace .\n", pipeline.c_str());
  std::printf("  edit %s (a JSON document) and run it again\n", pipeline.c_str());
  std::printf("  sorbel-runner capabilities        every component and what it can do\n");
  std::printf("  sorbel-runner --help              every command\n\n");
  std::printf("Docs: %.*s\n\n", static_cast<int>(kQuickstartDocsText.size()), kQuickstartDocsText.data());
  return 0;
}

}  // namespace sorbel
