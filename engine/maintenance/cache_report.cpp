/*
 * Renders stage lists and removal counts as strings and leaves printing to the caller; the JSON
 * forms share json_to_pretty, while the text forms are formatted directly.
 */
#include "engine/maintenance/cache_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/byte_size.h"
#include "engine/base/json/text.h"

namespace sorbel {

std::string cache_list_json(std::string_view workspace, const std::vector<CachedStage>& stages) {
  // Starting from an explicit array makes an empty cache come out as [] rather than null.
  Json cached = Json::array();
  for (const CachedStage& s : stages)
    cached.push_back(
        Json{{"pipeline", s.pipeline}, {"node", s.node}, {"files", s.files}, {"bytes", s.bytes}});
  Json doc = Json::object();
  doc["workspace"] = workspace;
  doc["cached"] = std::move(cached);
  return json_to_pretty(doc) + "\n";
}

std::string cache_list_text(std::string_view workspace, const std::vector<CachedStage>& stages) {
  if (stages.empty()) return fmt::format("nothing cached under {}\n", workspace);
  std::string out;
  std::uint64_t total = 0;
  for (const CachedStage& s : stages) {
    // The widths are minimums: a name longer than 24 is written whole and pushes the later columns
    // right.
    out += fmt::format("  {:24} {:24} {:>4} file(s)  {:>10}\n", s.pipeline, s.node, s.files,
                       format_byte_size(s.bytes));
    // The raw bytes are summed and formatted once at the end, so the total does not depend on how
    // each line's size was shortened.
    total += s.bytes;
  }
  out += fmt::format("{} stage(s), {} in total\n", stages.size(), format_byte_size(total));
  return out;
}

std::string cache_clear_json(std::uint64_t removed) {
  return json_to_pretty(Json{{"removed", removed}}) + "\n";
}

std::string cache_clear_text(std::uint64_t removed) {
  // Only 1 takes the singular; 0 gives "0 cached outputs".
  return fmt::format("{} cached output{} dropped; the next run recomputes them.\n", removed,
                     removed == 1 ? "" : "s");
}

}  // namespace sorbel
