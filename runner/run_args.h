#pragma once
// The default run command line: the flags of one headless run, parsed by hand.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace sorbel {

// A hand-set watermark. Without a type the node's saved type is kept (VARCHAR when it has none).
struct WatermarkEdit {
  std::string node, value;
  std::optional<std::string> sql_type;
};

struct SnapshotEdit {
  std::string node;
  std::uint64_t snapshot_id = 0;
};

// What one headless run is asked to do, in the order the run command reads it.
struct RunOptions {
  std::vector<WatermarkEdit> set_watermarks;
  std::vector<SnapshotEdit> set_snapshots;
  std::vector<std::string> clear_watermarks;
  std::string param_source = "--param";
  std::optional<std::filesystem::path> pipeline;
  std::optional<std::filesystem::path> workspace;
  std::optional<std::filesystem::path> duckdb;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> name;
  std::optional<std::string> target;
  std::optional<std::filesystem::path> verify_manifest;
  std::optional<std::string> parent_run_id;
  std::map<std::string, std::string> bindings;
  std::set<std::string> skip_nodes;
  std::map<std::string, std::string> params;
  bool list_watermarks = false;
  bool write_manifest = false;
  // Each stage's start and end on standard error as the run goes (always on a terminal).
  bool progress = false;
};
using RunCommandArgs = RunOptions;

// Either the options of a run, or the request to print the usage or the version.
struct RunArgsParse {
  bool help = false;
  bool version = false;
  RunOptions options;
};

// Parses `args` (everything after the program path). The resource-budget flags set their
// SORBEL_* variables at once, so a later refusal leaves them set. A --watermark-type applies
// to the next --set-watermark; one that no later --set-watermark takes applies to the last
// earlier one given without a type ("--watermark-type {} has no --set-watermark to apply to"
// when there is none). Errors are the texts the entry prints as "sorbel-runner: {}" with exit
// code 2.
std::expected<RunArgsParse, std::string> parse_run_args(std::span<const std::string> args);

// The main help text. `program_path` is argument 0: a program named "sorbel" shows that name.
std::string run_usage_text(const std::string& program_path);

// "{program} {version}": the program's name as run_usage_text shows it.
std::string run_version_text(const std::string& program_path);

// The value after flag `i`, or "{flag} needs a value". Advances `i` past the value.
std::expected<std::string, std::string> next_flag_value(std::span<const std::string> args,
                                                        std::size_t& i);

}  // namespace sorbel
