// sorbel-runner: picks one command by its first argument, runs it on the main thread and
// turns its outcome into one of the stable exit codes (0 done, 1 ran and failed, 2 could not
// start).

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "engine/code/native_executors.h"
#include "engine/packaging/artifact_start.h"
#include "runner/commands.h"
#include "runner/run_args.h"
#include "secrets/connection_refs.h"

namespace sorbel {
namespace {

// How the entry reports what a command returned.
enum class Kind { UnitOrError, Code, CodeOrError, RunOutcome };

struct Subcommand {
  std::string_view name;
  Kind kind;
  // Prefix of a returned error text; empty for commands that print their own messages.
  std::string_view error_prefix;
  int (*handler)(const Args&);  // null: not part of this build yet
};

int print_error(std::string_view prefix, const std::string& text) {
  std::fprintf(stderr, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(), text.c_str());
  return 2;
}

int quickstart(const Args& args) { return run_quickstart_command(args); }
int mcp(const Args& args) { return run_mcp_passthrough(args); }

// The table is compared top to bottom and the first exact match wins; its order is part of
// the command line's contract.
constexpr Subcommand kSubcommands[] = {
    {"build", Kind::UnitOrError, "sorbel-runner: ", run_build_command},
    {"follow", Kind::UnitOrError, "sorbel-runner follow: ", run_follow_command},
    {"deliveries", Kind::CodeOrError, "sorbel-runner deliveries: ", run_deliveries_command},
    {"sequence", Kind::Code, "", run_sequence_command},
    {"backfill", Kind::CodeOrError, "sorbel-runner backfill: ", run_backfill_command},
    {"baseline", Kind::CodeOrError, "sorbel-runner baseline: ", run_baseline_command},
    {"xsd", Kind::CodeOrError, "sorbel-runner xsd: ", run_xsd_command},
    {"cache", Kind::CodeOrError, "sorbel-runner cache: ", run_cache_command},
    {"python", Kind::CodeOrError, "sorbel-runner python: ", run_python_command},
    {"checkpoint", Kind::CodeOrError, "sorbel-runner checkpoint: ", run_checkpoint_command},
    {"listen", Kind::UnitOrError, "sorbel-runner listen: ", run_listen_command},
    {"test", Kind::Code, "", run_test_subcommand},
    {"mcp", Kind::Code, "", mcp},
    {"quickstart", Kind::Code, "", quickstart},
    {"components", Kind::CodeOrError, "sorbel-runner components: ", run_components_command},
    {"source", Kind::Code, "", run_source_command},
    {"release", Kind::Code, "", run_release_command},
    {"sql", Kind::CodeOrError, "sorbel-runner sql: ", run_sql_check},
    {"runs", Kind::CodeOrError, "sorbel-runner runs: ", run_runs_command},
    {"migrate", Kind::CodeOrError, "sorbel-runner migrate: ", run_migrate_command},
    {"affected", Kind::CodeOrError, "sorbel-runner affected: ", run_affected_subcommand},
    {"contracts", Kind::CodeOrError, "sorbel-runner contracts: ", run_contracts_command},
    {"freshness", Kind::CodeOrError, "sorbel-runner freshness: ", run_freshness_command},
    {"capabilities", Kind::CodeOrError, "sorbel-runner capabilities: ", run_capabilities_command},
    {"retention", Kind::Code, "", run_retention_command},
    {"retry", Kind::CodeOrError, "sorbel-runner retry: ", run_retry_command},
    {"validate", Kind::Code, "", run_validate_command},
    {"serve", Kind::UnitOrError, "sorbel-runner: ", run_serve_command},
    {"web", Kind::CodeOrError, "sorbel-runner: ", run_web_command},
    {"review", Kind::CodeOrError, "sorbel-runner: ", run_review_command},
    {"catalog", Kind::CodeOrError, "sorbel-runner: ", run_catalog_command},
    {"audit", Kind::CodeOrError, "sorbel-runner: ", run_audit_command},
    {"import", Kind::CodeOrError, "sorbel-runner: ", run_import_subcommand},
    {"work", Kind::CodeOrError, "sorbel-runner: ", run_work_command},
    {"console", Kind::CodeOrError, "sorbel-runner: ", run_console_command},
    {"branch", Kind::CodeOrError, "sorbel-runner: ", run_branch_command},
    {"drift", Kind::CodeOrError, "sorbel-runner: ", run_drift_command},
};
static_assert(std::size(kSubcommands) == 37);

// The commands that run pipelines, whose runs start DuckDB and steps' programs in groups of their
// own: they start the child guard at once, so that its start-up overlaps theirs.
bool runs_pipelines(std::string_view command) {
  for (std::string_view name : {"backfill", "sequence", "test", "retry", "listen", "serve"})
    if (command == name) return true;
  return false;
}

// A first word that is no command and names no file, and does not look like a file name
// either (no folder, no extension), was most likely meant as a command: say so and list them,
// rather than report a pipeline file that was never meant.
std::optional<std::string> unknown_command_text(const Args& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& word = args[1];
  if (word.empty() || word.starts_with('-') || word.find('/') != std::string::npos ||
      word.find('.') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  if (std::filesystem::exists(word, ec)) return std::nullopt;
  std::string names;
  for (const auto& sub : kSubcommands) {
    if (!names.empty()) names += ", ";
    names += sub.name;
  }
  return fmt::format("{} is neither a command nor a pipeline file\ncommands: {}\n"
                     "a run: sorbel-runner --pipeline FILE (see sorbel-runner --help)",
                     word, names);
}

// No subcommand matched: the arguments are one headless run.
int default_run(const Args& args) {
  if (auto text = unknown_command_text(args)) return print_error("sorbel-runner: ", *text);
  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  auto parsed = parse_run_args(rest);
  if (!parsed) return print_error("sorbel-runner: ", parsed.error());
  if (parsed->help) {
    std::string usage = run_usage_text(args.empty() ? std::string() : args[0]);
    std::fprintf(stdout, "%s\n", usage.c_str());
    return 0;
  }
  if (parsed->version) return print_usage(run_version_text(args.empty() ? std::string() : args[0]));
  start_child_guard();
  auto outcome = run_pipeline_command(std::move(parsed->options));
  if (!outcome) return print_error("sorbel-runner: ", outcome.error());
  return *outcome ? 0 : 1;
}

int dispatch_subcommand(const Args& args) {
  if (args.size() >= 2) {
    for (const auto& sub : kSubcommands) {
      if (args[1] != sub.name) continue;
      if (!sub.handler) {
        if (asks_for_help(args))
          return print_usage(fmt::format(
              "usage: sorbel-runner {}\n\nThis command is not available in this build yet.\n", sub.name));
        std::fprintf(stderr,
                     "sorbel-runner %.*s: this command is not available in this build yet\n",
                     static_cast<int>(sub.name.size()), sub.name.data());
        return 2;
      }
      if (runs_pipelines(sub.name) && !asks_for_help(args)) start_child_guard();
      return sub.handler(args);
    }
  }
  return default_run(args);
}

}  // namespace
}  // namespace sorbel

int main(int argc, char** argv) {
  // A reader that goes away (`sorbel-runner ... | head`) must not kill the runner in the middle
  // of a run, before it has stopped its children and removed its run folder: writes to it fail
  // with EPIPE instead, which the output code ignores.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    sorbel::register_native_executors();
    sorbel::Args args(argv, argv + argc);
    // A self-contained build runs its own pipeline and reads no subcommand.
    if (auto code = sorbel::start_embedded_artifact({.merge_connections = sorbel::resolve_connection_refs},
                                                    std::span<const std::string>(args).subspan(args.empty() ? 0 : 1))) {
      std::fflush(stdout);
      return *code & 0xff;
    }
    int code = sorbel::dispatch_subcommand(args);
    std::fflush(stdout);
    return code & 0xff;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sorbel-runner: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "sorbel-runner: internal error\n");
  }
  return 2;
}
