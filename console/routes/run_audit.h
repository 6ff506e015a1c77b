#pragma once
// The audit line of the parameters a run is started with. Every route that starts a run on
// someone's word and hands it values (the console's run and plan routes, the editor's runs)
// writes it through here, so that the values are shown once, by one rule.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "engine/doc/pipeline_doc.h"
#include "engine/records/audit_log.h"

namespace sorbel {

// Appends "pipeline.parameters" for `actor` on `target` (the file or pipeline the caller named),
// outcome "allowed", with the detail a compact JSON object of the values in name order as
// audited_param_values shows them: a parameter `doc` declares secret as "***", every other value
// through the secrecy rule. Nothing when `params` is empty. Never fails (audit_log.h).
void audit_run_parameters(const std::filesystem::path& workspace, const ConsoleIdentity& actor,
                          std::string_view target, const PipelineDoc& doc,
                          const std::map<std::string, std::string>& params);

}  // namespace sorbel
