// `cache list|clear`: the stage outputs kept for reuse.

#include <algorithm>
#include <cstdio>
#include <span>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/byte_size.h"
#include "engine/base/json_text.h"
#include "engine/maintenance/cache_inventory.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// Lists or clears the cached stage outputs of one workspace. The argument loop collects the flags
// and at most one verb, then hands them to one of two functions that call the cache inventory code
// and print text or JSON. Nothing is listed or removed until the whole line has parsed; refusals
// go to stderr with status 2, and the other paths return 0.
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

int cache_list(const std::string& workspace, bool json) {
  const auto stages = cache_inventory(workspace);
  // Comes before the empty check, so JSON callers get the same document shape, with an empty
  // cached array, when there is nothing to show.
  if (json) {
    Json cached = Json::array();
    for (const CachedStage& s : stages)
      cached.push_back(
          Json{{"pipeline", s.pipeline}, {"node", s.node}, {"files", s.files}, {"bytes", s.bytes}});
    Json doc = Json::object();
    doc["workspace"] = workspace;
    doc["cached"] = std::move(cached);
    std::fputs((json_to_pretty(doc) + "\n").c_str(), stdout);
    return 0;
  }
  if (stages.empty()) {
    std::fputs(fmt::format("nothing cached under {}\n", workspace).c_str(), stdout);
    return 0;
  }
  std::string out;
  std::uint64_t total = 0;
  for (const CachedStage& s : stages) {
    out += fmt::format("  {:24} {:24} {:>4} file(s)  {:>10}\n", s.pipeline, s.node, s.files,
                       format_byte_size(s.bytes));
    // Sums raw bytes and formats once at the end, so rounding in the rows does not add up in the
    // total.
    total += s.bytes;
  }
  out += fmt::format("{} stage(s), {} in total\n", stages.size(), format_byte_size(total));
  std::fputs(out.c_str(), stdout);
  return 0;
}

int cache_clear(const std::string& workspace, const std::optional<std::string>& pipeline,
                bool json) {
  // Removing nothing is a success: 0 is printed as "0 cached outputs dropped", and only a count of
  // 1 loses the s.
  const std::uint64_t removed = clear_cached_stages(workspace, pipeline);
  if (json)
    std::fputs((json_to_pretty(Json{{"removed", removed}}) + "\n").c_str(), stdout);
  else
    std::fputs(fmt::format("{} cached output{} dropped; the next run recomputes them.\n", removed,
                           removed == 1 ? "" : "s")
                   .c_str(),
               stdout);
  return 0;
}

}  // namespace

int run_cache_command(const Args& args) {
  std::span<const std::string> rest(args);
  // Clamped because subspan past the end is undefined; a bare command leaves rest empty and shows
  // the usage.
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  bool help = rest.empty();
  for (const std::string& a : rest) help = help || a == "--help" || a == "-h";
  if (help) {
    std::fprintf(stdout, "%s\n", kCacheUsage);
    return 0;
  }
  std::string workspace = ".";
  std::optional<std::string> pipeline;
  // Optional, so that an empty argument counts as a verb that was given and a second positional is
  // still refused.
  std::optional<std::string> verb;
  bool json = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // --pipeline is accepted with either verb, but only clear receives it.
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
  // Flags without a verb also end here, since an unset optional equals neither word; value_or then
  // supplies an empty string to show.
  append_json_string(shown, verb.value_or(""));
  return cache_refusal("unknown cache verb " + shown + " - expected list or clear");
}

}  // namespace sorbel
