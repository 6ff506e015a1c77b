// `affected --base <rev> [--head <rev>] [--workspace DIR] [--include-uncertain] [--json]`:
// which pipelines a change in the workspace's git repository affects, and in which order to
// run them. Exit 0 whatever was selected, 2 when the comparison cannot be made.

#include <cstdio>
#include <string>

#include "engine/base/text.h"
#include "engine/lineage/affected_command.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// Turns the command line into one comparison of git revisions and prints the selection as text or
// JSON. run_affected_subcommand reads the flags, passes them to run_affected_command and formats
// what comes back. Bad flags and a failed comparison both leave through affected_refusal, so the
// selection is the last thing the command writes and a refusal prints none of it.
constexpr const char* kAffectedUsage =
    "usage: sorbel-runner affected --base <rev> [--head <rev>] [--workspace DIR]\n"
    "                           [--include-uncertain] [--json]\n"
    "\n"
    "Without --head the comparison is against the working tree.\n";

int affected_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner affected: %s\n", text.c_str());
  return 2;
}

}  // namespace

int run_affected_subcommand(const Args& args) {
  if (asks_for_help(args)) return print_usage(kAffectedUsage);
  std::string base;
  std::string head;
  std::string workspace = ".";
  bool include_uncertain = false;
  bool json = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--base") {
      // A trailing --base without a value becomes the empty string, which the blank check after
      // the loop answers with the usage text and exit 2.
      base = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "--head") {
      head = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "--workspace") {
      if (i + 1 < args.size()) workspace = args[++i];
    } else if (a == "--include-uncertain") {
      include_uncertain = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--format") {
      // The next argument is tested before i moves, so `--format text` and a trailing `--format`
      // are both refused, while `--format json` sets the same flag as --json.
      if (i + 1 >= args.size() || args[i + 1] != "json")
        return affected_refusal("--format only takes json");
      ++i;
      json = true;
    } else {
      return affected_refusal("unknown argument " + a);
    }
  }
  if (trim_view(base).empty()) {
    std::fputs(kAffectedUsage, stderr);
    return 2;
  }
  auto result = run_affected_command(workspace, base, head, include_uncertain);
  if (!result) return affected_refusal(result.error());
  const std::string out = json ? affected_json(*result) : affected_text(*result);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace sorbel
