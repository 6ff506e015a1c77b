// `release build|verify|diff|activate|rollback|list`: records the workspace's control plane as
// an immutable release, checks and compares releases, and switches environments between them.
// Exit 0 done, 1 the work ran and its answer is negative (problems found, a switch refused,
// nothing to roll back to), 2 it could not start or failed.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/governance/release_activation.h"
#include "engine/governance/release_command.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

// The `build` line has one space fewer before its description than the others.
constexpr std::string_view kReleaseUsage =
    "usage: sorbel-runner release <command> [--workspace DIR] [--json]\n"
    "\n"
    "  build                          record the workspace as an immutable release\n"
    "  verify [<id>]                   recompute the hashes and check the dependencies\n"
    "  diff <from-id> [<to-id>]        what changed between two releases\n"
    "  activate <id> --environment E   check everything, then switch the pointer\n"
    "  rollback --environment E        point back at the previous release\n"
    "  list                            releases, newest first, and what is active\n";

// One set of options serves all subcommands, and each reads only the fields it needs. A flag that
// a subcommand does not use is therefore accepted without an error.
struct ReleaseOptions {
  std::filesystem::path workspace = ".";
  // Empty means no environment was named; it is passed to the engine as it is.
  std::string environment;
  bool json = false;
  // Only release_activate reads this.
  bool force = false;
  std::vector<std::string> positionals;
};

// Writes by length, since a string_view need not end in a zero byte, and flushes at once so that
// output and messages on standard error keep the order in which they were written.
void release_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void release_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// For a command line that lacks a required word or has an unknown subcommand: the usage goes to
// standard error, not to standard output as it does for a help request.
int release_usage_refusal() {
  release_err(kReleaseUsage);
  return 2;
}

// "sorbel-runner release {verb}: {text}" on standard error; exit 2.
int release_failure(std::string_view verb, const std::string& text) {
  // The precision limits the print to the length of verb, because the view need not end in a zero
  // byte.
  std::fprintf(stderr, "sorbel-runner release %.*s: %s\n", static_cast<int>(verb.size()), verb.data(),
               text.c_str());
  return 2;
}

// The options after the subcommand word. A value flag's next argument is taken as it stands,
// even when it begins with "-"; as the last argument, --workspace keeps the folder and
// --environment / --env clear the name. Error: "unknown flag {}".
std::expected<ReleaseOptions, std::string> parse_release_options(const Args& args) {
  ReleaseOptions out;
  // Indexes 0 to 2 hold the program, `release` and the subcommand. For `release activate r1 --env
  // prod` the loop starts at r1, which becomes positional 0, and "prod" becomes the environment.
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--workspace") {
      if (has_value) out.workspace = args[++i];
    } else if (a == "--environment" || a == "--env") {
      out.environment = has_value ? args[++i] : std::string();
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "--force") {
      out.force = true;
    } else if (a.starts_with("-")) {
      // Checked after the known flags, so a word starting with "-" can only get in as the value of
      // a flag, not as a positional.
      return std::unexpected("unknown flag " + a);
    } else {
      out.positionals.push_back(a);
    }
  }
  return out;
}

// A missing positional comes back as nullopt. Verify and the second id of diff hand that on to the
// engine; diff's first id and activate's id are required, and their callers answer with the usage.
std::optional<std::string> release_positional(const ReleaseOptions& o, std::size_t index) {
  if (index < o.positionals.size()) return o.positionals[index];
  return std::nullopt;
}

// Shared by verify and activate, so both resolve connection references in the same way.
const ConnectionMerge kReleaseConnectionMerge = [](const std::filesystem::path& ws, PipelineDoc& doc) {
  return resolve_connection_refs(ws, doc);
};

int release_build(const ReleaseOptions& o) {
  auto recorded = record_release(o.workspace);
  if (!recorded) return release_failure("build", recorded.error());
  release_out(o.json ? recorded_release_json(*recorded) : recorded_release_text(*recorded));
  return 0;
}

// Exit 1 means the verification ran and found problems, and the report is printed in that case
// too. Exit 2 means no report could be made.
int release_verify(const ReleaseOptions& o) {
  auto report = verify_release(o.workspace, release_positional(o, 0), o.environment,
                               kReleaseConnectionMerge);
  if (!report) return release_failure("verify", report.error());
  release_out(o.json ? verify_report_json(*report) : verify_report_text(*report));
  return report->ok() ? 0 : 1;
}

int release_diff(const ReleaseOptions& o) {
  auto from = release_positional(o, 0);
  if (!from) return release_usage_refusal();
  auto diff = diff_release_ids(o.workspace, *from, release_positional(o, 1));
  if (!diff) return release_failure("diff", diff.error());
  release_out(o.json ? release_diff_json(*diff) : release_diff_text(*diff));
  return 0;
}

// Runs in a fixed order: the id is required, a failed call gives 2, a switch that did not happen
// gives 1, and only a completed switch prints its output text.
int release_activate(const ReleaseOptions& o) {
  auto id = release_positional(o, 0);
  if (!id) return release_usage_refusal();
  auto activation = activate_release(o.workspace, *id, o.environment, o.force, kReleaseConnectionMerge);
  if (!activation) return release_failure("activate", activation.error());
  // Written before the status is looked at, so whatever this text holds reaches standard error for
  // a completed switch as well.
  release_err(activation_refusal_text(*activation));
  if (activation->status != ActivationStatus::Switched) return 1;
  release_out(activation_output_text(*activation));
  // A switch can be reported as done and still carry a pointer failure. The output text is already
  // out by then, and the exit code becomes 2.
  if (activation->pointer_failure) return release_failure("activate", *activation->pointer_failure);
  return 0;
}

int release_rollback(const ReleaseOptions& o) {
  auto rollback = rollback_release(o.workspace, o.environment);
  if (!rollback) return release_failure("rollback", rollback.error());
  // No release id means there was nothing to go back to. That is a negative answer, exit 1, and
  // not a failure.
  if (!rollback->release_id) {
    release_err(rollback_refusal_text(*rollback));
    return 1;
  }
  release_out(rollback_output_text(*rollback));
  // As in release_activate, the result is printed first and a pointer failure then turns the exit
  // code into 2.
  if (rollback->pointer_failure) return release_failure("rollback", *rollback->pointer_failure);
  return 0;
}

}  // namespace

// The options are parsed before the subcommand word is checked, so an unknown flag is reported
// first even when the subcommand is unknown too. Both cases end with 2.
int run_release_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kReleaseUsage);
  // Guards the read of args[2] below.
  if (args.size() < 3) return release_usage_refusal();
  auto options = parse_release_options(args);
  if (!options) {
    std::fprintf(stderr, "sorbel-runner release: %s\n", options.error().c_str());
    return 2;
  }
  const std::string& sub = args[2];
  if (sub == "build") return release_build(*options);
  if (sub == "verify") return release_verify(*options);
  if (sub == "diff") return release_diff(*options);
  if (sub == "activate") return release_activate(*options);
  if (sub == "rollback") return release_rollback(*options);
  if (sub == "list") {
    release_out(release_listing_text(options->workspace));
    return 0;
  }
  return release_usage_refusal();
}

}  // namespace sorbel
