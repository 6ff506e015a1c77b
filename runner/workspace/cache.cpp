// `cache list|clear`: the stage outputs kept for reuse.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "engine/base/json/text.h"
#include "engine/maintenance/cache_inventory.h"
#include "engine/maintenance/cache_report.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr const char* kCacheUsage =
    "sorbel-runner cache <list|clear> [flags]\n\nSee and drop the stage outputs kept for reuse.\n\n"
    "  list                       what is cached, by pipeline and node\n"
    "  clear                      drop cached outputs\n\n"
    "  --workspace DIR   the workspace (default: .)\n"
    "  --pipeline NAME   clear: only this pipeline\n"
    "  --json            machine-readable output\n\n"
    "A cached output is served on the next run only when the node's settings and the\n"
    "rows arriving from upstream are both unchanged, so a stale entry cannot be\n"
    "returned by a changed pipeline. Clearing is safe at any time: everything here\n"
    "can be recomputed. To distrust the cache for one run without dropping it, run\n"
    "with --no-cache.\n";

int cache_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner cache: %s\n", text.c_str());
  return 2;
}

void cache_print(const std::string& text) { std::fputs(text.c_str(), stdout); }

int cache_list(const std::string& workspace, bool json) {
  const auto stages = cache_inventory(workspace);
  cache_print(json ? cache_list_json(workspace, stages) : cache_list_text(workspace, stages));
  return 0;
}

int cache_clear(const std::string& workspace, const std::optional<std::string>& pipeline,
                bool json) {
  const std::uint64_t removed = clear_cached_stages(workspace, pipeline);
  cache_print(json ? cache_clear_json(removed) : cache_clear_text(removed));
  return 0;
}

}  // namespace

int run_cache_command(const Args& args) {
  std::span<const std::string> rest(args);
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  bool help = rest.empty();
  for (const std::string& a : rest) help = help || a == "--help" || a == "-h";
  if (help) {
    std::fprintf(stdout, "%s\n", kCacheUsage);
    return 0;
  }
  std::string workspace = ".";
  std::optional<std::string> pipeline;
  std::optional<std::string> verb;
  bool json = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--workspace" || a == "--pipeline") {
      auto value = next_flag_value(rest, i);
      if (!value) return cache_refusal(value.error());
      if (a == "--workspace")
        workspace = *value;
      else
        pipeline = *value;
    } else if (a == "--json") {
      json = true;
    } else if (a.starts_with("-")) {
      return cache_refusal("unknown flag " + a);
    } else if (verb) {
      return cache_refusal("unexpected argument " + a);
    } else {
      verb = a;
    }
  }
  if (verb == "list") return cache_list(workspace, json);
  if (verb == "clear") return cache_clear(workspace, pipeline, json);
  std::string shown;
  append_json_string(shown, verb.value_or(""));
  return cache_refusal("unknown cache verb " + shown + " - expected list or clear");
}

}  // namespace sorbel
