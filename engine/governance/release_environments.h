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

// The names an environment may take in the release command: ASCII letters, digits, "-", "_"
// and ".", not beginning with "." and at most 128 characters. Stricter than the folder-name
// rule of environment_dir, so that a name typed on a command line can never be a hidden or
// relative folder, nor carry blanks a shell script would split. Error: "invalid environment
// name {}: an environment name is 1 to 128 letters, digits, \"-\", \"_\" or \".\", and does
// not begin with \".\"" (the name as a quoted literal).
std::expected<void, std::string> check_release_environment_name(std::string_view environment);

// Makes `release_id` the active release of `environment`; nothing is written when it already
// is. The environment name (check_release_environment_name) and the id are checked before any
// path is built from them. Errors: the invalid-name refusal of the environment; the invalid-id
// refusal of the release store; otherwise the system's error text alone. A failure while writing `previous` leaves
// `active` as it was.
std::expected<void, std::string> set_active_release(const std::filesystem::path& workspace,
                                                    std::string_view environment,
                                                    std::string_view release_id);

// The release that was active in `environment` before the current one: the trimmed `previous`
// file; nothing when it is missing, unreadable or blank. Error: the invalid-name refusal of
// check_release_environment_name.
std::expected<std::optional<std::string>, std::string> read_previous_release(
    const std::filesystem::path& workspace, std::string_view environment);

}  // namespace sorbel
