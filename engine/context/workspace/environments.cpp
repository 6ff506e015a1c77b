/*
 * Turns an environment name into its folder under .sorbel and reads the release ids kept there in
 * small pointer files. Every path is built by environment_dir, which checks the name first. The
 * plain readers return whatever trimmed text a pointer holds, while current_active_release takes
 * the name from the engine settings and also insists on a well-formed id.
 */
#include "engine/context/workspace/environments.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/sha256.h"

#include "engine/context/placeholders/context_vars.h"
#include "engine/context/engine_settings.h"
#include "engine/context/run_params.h"

namespace sorbel {

namespace {

// An `active` file holds one id of 64 characters; anything much longer is no pointer file.
constexpr std::size_t kMaxPointerFileBytes = 4096;

// A missing file and a blank one both mean that no release is set. Any other read failure, such as
// a file over the size cap, is a Config error naming the path.
Result<std::optional<std::string>> read_pointer(const std::filesystem::path& workspace,
                                                std::string_view name, const char* file) {
  TRY_ASSIGN(auto dir, environment_dir(workspace, name));
  const std::filesystem::path path = dir / file;
  auto text = read_utf8_text_file(path, kMaxPointerFileBytes);
  if (!text) {
    if (text.error().code == ENOENT) return std::optional<std::string>();
    return config_error(fmt::format("{}: {}", path.string(), text.error().reason));
  }
  auto id = trim_unicode_space(*text);
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}


}  // namespace

Result<void> check_environment_name(std::string_view name) {
  // The length 3 is spelled out because the set ends in NUL. Measured as a C string it would stop
  // after the backslash, and names holding NUL would pass.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return config_error(fmt::format(
        "invalid environment name {}: it must be one folder name, not empty, \".\" or \"..\", "
        "and without \"/\", \"\\\" or NUL",
        quoted_literal(name)));
  }
  return {};
}

Result<std::string> current_environment_name() {
  auto value = current_engine_settings().environment;
  // The default stands in only for an absent value. One that is present but empty is refused by
  // the name check.
  if (!value) return std::string(kDefaultEnvironment);
  if (auto ok = check_environment_name(*value); !ok)
    return config_error("SORBEL_ENVIRONMENT: " + ok.error().message());
  return *value;
}

Result<std::filesystem::path> environment_dir(const std::filesystem::path& workspace,
                                              std::string_view name) {
  // Checked before joining: ".." would otherwise lead from environments up to .sorbel itself.
  TRY(check_environment_name(name));
  return workspace / ".sorbel" / "environments" / std::string(name);
}

Result<std::optional<std::string>> read_active_environment(const std::filesystem::path& workspace,
                                                           std::string_view name) {
  return read_pointer(workspace, name, "active");
}

Result<std::optional<std::string>> read_previous_environment(
    const std::filesystem::path& workspace, std::string_view name) {
  return read_pointer(workspace, name, "previous");
}

Result<std::optional<std::string>> current_active_release(const std::filesystem::path& workspace) {
  TRY_ASSIGN(std::string name, current_environment_name());
  TRY_ASSIGN(std::filesystem::path dir, environment_dir(workspace, name));
  const std::filesystem::path file = dir / "active";
  auto text = read_utf8_text_file(file, kMaxPointerFileBytes);
  if (!text) {
    if (text.error().code == ENOENT) return std::optional<std::string>();
    return config_error(fmt::format("{}: {}", file.string(), text.error().reason));
  }
  // Trimming comes before the format check, so an id followed by a line feed is accepted.
  const std::string_view id = trim_unicode_space(*text);
  if (id.empty()) return std::optional<std::string>();
  if (!is_sha256_hex(id)) {
    // A long text is summed up rather than shown: it is no id, whatever it holds.
    const std::string held =
        id.size() <= 80 ? quoted_literal(id) : fmt::format("{} bytes of text", id.size());
    return config_error(fmt::format(
        "{} does not hold a release id (64 lower-case hexadecimal digits) but {}", file.string(), held));
  }
  return std::optional<std::string>(std::string(id));
}

}  // namespace sorbel
