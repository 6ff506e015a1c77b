/*
 * Validates environment names and moves an environment's active pointer from one release to
 * another, keeping the replaced id in the previous file. set_active_release does its checks before
 * it touches the disk, then reads the current pointer and writes previous ahead of active. Nothing
 * is cached, so the two files are the only state between calls.
 */
#include "engine/governance/release_environments.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/context/workspace/environments.h"
#include "engine/context/run_params.h"
#include "engine/governance/release_store.h"

namespace sorbel {

namespace {

constexpr std::size_t kMaxReleaseEnvironmentName = 128;

// The ranges are spelled out in ASCII so that the locale has no say. The bytes of a multi-byte
// UTF-8 character fall outside them and are refused.
bool is_release_environment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

std::expected<void, std::string> check_release_environment_name(std::string_view environment) {
  // The empty test comes first because front() needs a character. The leading dot test rules out
  // "." and "..", while a name such as eu..west passes.
  const bool plain = !environment.empty() && environment.size() <= kMaxReleaseEnvironmentName &&
                     environment.front() != '.' &&
                     std::all_of(environment.begin(), environment.end(), is_release_environment_char);
  if (plain) return {};
  return std::unexpected(fmt::format(
      "invalid environment name {}: an environment name is 1 to {} letters, digits, \"-\", \"_\" "
      "or \".\", and does not begin with \".\"",
      quoted_literal(environment), kMaxReleaseEnvironmentName));
}

std::expected<void, std::string> set_active_release(const std::filesystem::path& workspace,
                                                    std::string_view environment,
                                                    std::string_view release_id) {
  if (auto named = check_release_environment_name(environment); !named)
    return std::unexpected(named.error());
  auto dir = environment_dir(workspace, environment);
  if (!dir) return std::unexpected(dir.error().message());
  // The id becomes a manifest path when the pointer is followed.
  if (auto checked = release_manifest_path(workspace, release_id); !checked)
    return std::unexpected(checked.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto active = read_active_environment(workspace, environment);
  if (!active) return std::unexpected(active.error().message());
  // Returning here protects previous: with active B and previous A, activating B again would
  // otherwise replace A with B and lose the release to roll back to.
  if (*active == release_id) return {};
  // A first activation has no id to keep, so it writes no previous file.
  if (*active) {
    if (auto written = write_file_atomically(*dir / "previous", **active, true); !written)
      return std::unexpected(written.error().code.message());
  }
  if (auto written = write_file_atomically(*dir / "active", release_id, true); !written)
    return std::unexpected(written.error().code.message());
  return {};
}

std::expected<std::optional<std::string>, std::string> read_previous_release(
    const std::filesystem::path& workspace, std::string_view environment) {
  if (auto named = check_release_environment_name(environment); !named)
    return std::unexpected(named.error());
  auto previous = read_previous_environment(workspace, environment);
  if (!previous) return std::unexpected(previous.error().message());
  return *previous;
}

}  // namespace sorbel
