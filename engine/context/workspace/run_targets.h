#pragma once
// The run's own record folders, checked before a run writes its records. (What a run's stages
// touch is declared by their compilers and judged in engine/plan/reach_check.h.)

#include <filesystem>
#include <optional>
#include <string>


namespace sorbel {

// The run's own records go into the workspace's state/, logs/ and runs/ folders (saved state,
// the run log, receipts and histories): the refusal of a run when one of them is a link that
// leads out of the workspace, as the tools refuse a write through one: "the workspace's {name}
// folder leads outside the workspace ({reason}), and a run writes its records only inside it".
// None when each is missing or inside.
std::optional<std::string> run_record_folders_refusal(const std::filesystem::path& workspace);

}  // namespace sorbel
