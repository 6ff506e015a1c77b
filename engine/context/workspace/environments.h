#pragma once
// Named environments of a workspace: `<workspace>/.sorbel/environments/<name>/`, whose file
// `active` holds the id of the release active there and `previous` the one before it.
//
// An environment name becomes one path component, so it must be a single plain folder name:
// empty, ".", "..", and names holding "/", "\" or NUL are refused before any path is built.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// The name used when SORBEL_ENVIRONMENT is unset.
inline constexpr std::string_view kDefaultEnvironment = "default";

// Success when `name` can be used as an environment folder name; otherwise a Config error:
// "invalid environment name {}: it must be one folder name, not empty, \".\" or \"..\", and
// without \"/\", \"\\\" or NUL" with the name as a quoted literal.
Result<void> check_environment_name(std::string_view name);

// The environment of this process: SORBEL_ENVIRONMENT exactly as set, or "default" when it is
// unset. A set value that is no valid name is refused (the error names the variable).
Result<std::string> current_environment_name();

// `<workspace>/.sorbel/environments/<name>`, after check_environment_name. Creates nothing.
Result<std::filesystem::path> environment_dir(const std::filesystem::path& workspace,
                                              std::string_view name);

// The id of the release active in the environment: the trimmed text of its `active` file;
// nullopt when the file is missing, unreadable or blank. Errors only for an invalid name.
Result<std::optional<std::string>> read_active_environment(const std::filesystem::path& workspace,
                                                           std::string_view name);

// The same for the `previous` file.
Result<std::optional<std::string>> read_previous_environment(
    const std::filesystem::path& workspace, std::string_view name);

// The release active in this process's environment (current_environment_name), for a record
// that names it: the trimmed text of its `active` file, checked to be a release id (64
// lower-case hexadecimal digits); nothing when the file is missing or blank. Errors (Config),
// each a full sentence: the refusal of an invalid SORBEL_ENVIRONMENT; "{file}: {reason}" when
// the file cannot be read (or passes 4 KiB); "{file} does not hold a release id ..." otherwise.
Result<std::optional<std::string>> current_active_release(const std::filesystem::path& workspace);

}  // namespace sorbel
