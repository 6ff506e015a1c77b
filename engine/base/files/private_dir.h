#pragma once
// Whether a folder is this user's alone, before anything of it is trusted: a per-user cache in
// a place other users can reach could otherwise be filled with their files in advance; and the
// run's private folder, where stages keep their staging files.

#include <filesystem>

namespace sorbel {

// True when `path` itself (a symbolic link is not followed) is a directory owned by the
// effective user of this process that neither its group nor others may write to. False
// otherwise, also when it cannot be examined.
bool is_private_dir(const std::filesystem::path& path);

// The folder that holds the run's database ("." for a bare file name): the run's private
// folder, where a stage's staging files belong.
std::filesystem::path run_private_folder(const std::filesystem::path& database);

}  // namespace sorbel
