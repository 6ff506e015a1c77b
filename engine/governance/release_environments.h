#pragma once
// Which release is active in a named environment, and which was active before it: the files
// `active` and `previous` of <workspace>/.sorbel/environments/<environment>/, each holding one
// release id. Activating writes `previous` before `active`, each through a fresh temporary file
// and a rename, so a reader sees an old or a new id, never part of one; a rollback activates
// `previous`, which makes the release it replaces the new `previous`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// Makes `release_id` the active release of `environment`; nothing is written when it already
// is. The environment name and the id are checked before any path is built from them.
// Errors: the invalid-name refusal of the environment; the invalid-id refusal of the release
// store; otherwise the system's error text alone. A failure while writing `previous` leaves
// `active` as it was.
std::expected<void, std::string> set_active_release(const std::filesystem::path& workspace,
                                                    std::string_view environment,
                                                    std::string_view release_id);

// The release that was active in `environment` before the current one: the trimmed `previous`
// file; nothing when it is missing, unreadable or blank. Error: the invalid-name refusal.
std::expected<std::optional<std::string>, std::string> read_previous_release(
    const std::filesystem::path& workspace, std::string_view environment);

}  // namespace sorbel
