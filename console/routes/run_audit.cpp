/*
 * Labels the run's parameters with the source "run input", lets audited_param_values decide the
 * text shown for them, and appends the resulting object as one audit entry.
 */
#include "console/routes/run_audit.h"

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/context/run_params.h"

namespace sorbel {

void audit_run_parameters(const std::filesystem::path& workspace, const ConsoleIdentity& actor,
                          std::string_view target, const PipelineDoc& doc,
                          const std::map<std::string, std::string>& params) {
  if (params.empty()) return;
  std::vector<ParamInput> inputs;
  inputs.reserve(params.size());
  for (const auto& [name, value] : params) inputs.push_back({name, value, "run input"});
  Json detail = Json::object();
  for (const auto& [name, shown] : audited_param_values(doc, inputs)) detail[name] = shown;
  // The entry gets its own copy of the identity, so it does not depend on how long the caller's
  // `actor` lives.
  append_audit_entry(workspace, std::make_shared<const ConsoleIdentity>(actor), "pipeline.parameters", target,
                     AuditOutcome::Allowed, json_to_compact(detail));
}

}  // namespace sorbel
