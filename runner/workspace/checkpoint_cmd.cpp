// `sorbel-runner checkpoint`: see and bound the row checkpoints stages keep in the workspace.

#include <algorithm>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/incremental/checkpoint_upkeep.h"
#include "runner/commands.h"
#include "runner/run_args.h"

namespace sorbel {

namespace {

constexpr const char* kCheckpointUsage =
    "sorbel-runner checkpoint <status|prune> [flags]\n\nSee and bound the results a stage has already paid for.\n\n"
    "  status                     what each stage has checkpointed\n  prune                      drop entries, "
    "oldest first\n\n  --workspace DIR   the workspace (default: .)\n  --retain-days N   prune: drop anything older "
    "than N days\n  --max-bytes N     prune: then drop oldest until under N bytes\n  --json            "
    "machine-readable output\n\nAn entry holds the OUTPUT of one item, not just the fact that it succeeded, so\na "
    "rerun can rebuild the row without calling the API again. Dropping one means\nthe item is bought again on the "
    "next run, which is why nothing is pruned unless\nyou ask for it.\n";

int checkpoint_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner checkpoint: %s\n", text.c_str());
  return 2;
}

void checkpoint_print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int run_checkpoint_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  bool help = rest.empty();
  for (const std::string& a : rest) help = help || a == "--help" || a == "-h";
  if (help) {
    std::printf("%s\n", kCheckpointUsage);
    return 0;
  }
  std::string workspace = ".";
  std::optional<std::uint64_t> retain_days, max_bytes;
  std::optional<std::string> verb;
  bool json = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--workspace" || a == "--retain-days" || a == "--max-bytes") {
      auto value = next_flag_value(rest, i);
      if (!value) return checkpoint_refusal(value.error());
      if (a == "--workspace") {
        workspace = *value;
        continue;
      }
      auto n = parse_unsigned_decimal(*value);
      if (!n) return checkpoint_refusal(a + " wants a number, got " + *value);
      (a == "--retain-days" ? retain_days : max_bytes) = *n;
    } else if (a == "--json") {
      json = true;
    } else if (a.starts_with("-")) {
      return checkpoint_refusal("unknown flag " + a);
    } else if (verb) {
      return checkpoint_refusal("unexpected argument " + a);
    } else {
      verb = a;
    }
  }
  if (verb == "status") {
    const auto files = checkpoint_status(workspace);
    checkpoint_print(json ? checkpoint_status_json(files, workspace) : checkpoint_status_text(files, workspace));
    return 0;
  }
  if (verb == "prune") {
    auto removed = prune_checkpoints(workspace, {retain_days, max_bytes});
    if (!removed) return checkpoint_refusal(removed.error());
    checkpoint_print(json ? checkpoint_prune_json(*removed) : checkpoint_prune_text(*removed));
    return 0;
  }
  return checkpoint_refusal(fmt::format("unknown checkpoint verb {} - expected status or prune", verb.value_or("")));
}

}  // namespace sorbel
