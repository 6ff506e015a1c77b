// SEAM: stand-ins for the mapping and translation steps until their own files are in this tree
// (see mapping_steps_seam.h). They map nothing and translate nothing, which the steps that call
// them treat as "no equivalent", so every conversion still ends in a whole, reported job.
#include "engine/import/mapping_steps_seam.h"

#include <nlohmann/json.hpp>

namespace sorbel {

std::vector<TalendJob> extract_loop_bodies(std::string_view, std::vector<PipelineNode>&, std::vector<PipelineEdge>&,
                                           std::vector<ImportIssue>&) {
  return {};
}
std::size_t rewrite_snowflake_to_local_mirror(TalendJob&, const std::set<std::string>&) { return 0; }
std::optional<std::string> node_table_name(const PipelineNode&) { return std::nullopt; }

}  // namespace sorbel
