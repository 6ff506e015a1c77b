/*
 * Sorts paths into kinds of protected workspace files, or none, so that callers can refuse them
 * with a fitting message. The text form of protected_file_kind holds the rules, and the other
 * lookups reduce their path to workspace-relative text and hand it over. The rules look at names
 * alone; the disk is touched only to resolve links, find a workspace or walk a folder.
 */
#include "engine/context/workspace/protected_files.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/base/files/workspace_containment.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsFolder = ".sorbel";

// Splits at both kinds of slash and lowers ASCII letters, so other spellings of a path meet the
// same rules: "a/../.Sorbel\Keys" gives ".sorbel" and "keys". A ".." with nothing left to remove
// is dropped, so "../logs" gives "logs".
std::vector<std::string> protected_path_parts(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The last part sets start to size + 1, which ends the loop. With a trailing slash, start first
  // equals size and yields an empty part, which is skipped.
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(ascii_lower(part));
  }
  return parts;
}

bool is_secrets_file_name(const std::string& lowered) {
  return lowered == "secrets.env" || lowered == "secrets.enc";
}

}  // namespace

std::string_view protected_file_kind_name(ProtectedFileKind kind) {
  switch (kind) {
    case ProtectedFileKind::KeyMaterial: return "key_material";
    case ProtectedFileKind::SecretValues: return "secret_values";
    case ProtectedFileKind::AccessSettings: return "access_settings";
    case ProtectedFileKind::WorkspaceSettings: return "workspace_settings";
    case ProtectedFileKind::Records: return "records";
    case ProtectedFileKind::Repository: return "repository";
  }
  // A value not listed above is reported as key material, here and in protected_file_contents.
  return "key_material";
}

std::string_view protected_file_contents(ProtectedFileKind kind) {
  switch (kind) {
    case ProtectedFileKind::KeyMaterial: return "key material";
    case ProtectedFileKind::SecretValues: return "secret values";
    case ProtectedFileKind::AccessSettings: return "the console's accounts, sign-in or policy settings";
    case ProtectedFileKind::WorkspaceSettings: return "the workspace's own settings (.sorbel)";
    case ProtectedFileKind::Records: return "the workspace's audit log, run records or saved state";
    case ProtectedFileKind::Repository: return "the workspace's git repository";
  }
  return "key material";
}

std::string protected_file_message(ProtectedFileKind kind) {
  return fmt::format("that path holds {} and is not reachable through the file API", protected_file_contents(kind));
}

std::optional<ProtectedFileKind> protected_file_kind(std::string_view relative) {
  const std::vector<std::string> parts = protected_path_parts(relative);
  if (parts.empty()) return std::nullopt;
  // Secrets file names count at whatever depth and are tested first, so ".sorbel/keys/secrets.env"
  // is SecretValues, not KeyMaterial. The folder rules below look only at the top level: "logs/a"
  // is a record, "data/logs/a" is not.
  for (const std::string& part : parts)
    if (is_secrets_file_name(part)) return ProtectedFileKind::SecretValues;
  const std::string& first = parts[0];
  if (first == "logs" || first == "runs" || first == "state") return ProtectedFileKind::Records;
  if (first == ".git") return ProtectedFileKind::Repository;
  if (first != kSettingsFolder) return std::nullopt;
  if (parts.size() < 2) return ProtectedFileKind::WorkspaceSettings;
  const std::string& second = parts[1];
  if (second == "keys" || second == "secrets") return ProtectedFileKind::KeyMaterial;
  // console.db with its journal, WAL and shared-memory files; the legacy users file and the
  // name it is kept under once migrated.
  if (second.starts_with("console.db") || second.starts_with("console-users.json") ||
      second == "oidc.json" || second == "policy.yaml")
    return ProtectedFileKind::AccessSettings;
  // Everything else under .sorbel is still protected, so a new file there needs no rule of its
  // own.
  return ProtectedFileKind::WorkspaceSettings;
}

// The comparison follows no links, so both paths must come in already resolved.
std::optional<ProtectedFileKind> protected_file_kind(const fs::path& workspace, const fs::path& resolved) {
  if (!path_is_within(workspace, resolved)) return std::nullopt;
  return protected_file_kind(resolved.lexically_relative(workspace).generic_string());
}

std::optional<ProtectedFileKind> protected_file_kind_anywhere(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so a file not
  // yet created can be judged too.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // Climbs to the nearest folder that holds a .sorbel directory and takes it as the workspace. For
  // /ws/.sorbel/keys/k that is /ws, and ".sorbel/keys/k" is KeyMaterial. The root is its own
  // parent, which ends the climb.
  for (fs::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    std::error_code st_ec;
    if (fs::is_directory(folder / kSettingsFolder, st_ec))
      return protected_file_kind(resolved.lexically_relative(folder).generic_string());
    if (folder == folder.parent_path()) break;
  }
  // With no workspace above the path, names alone decide. This still catches a path into a .sorbel
  // folder that does not exist yet.
  for (const fs::path& part : resolved) {
    const std::string lowered = ascii_lower(part.string());
    if (lowered == kSettingsFolder) return ProtectedFileKind::WorkspaceSettings;
    if (is_secrets_file_name(lowered)) return ProtectedFileKind::SecretValues;
  }
  return std::nullopt;
}

// A folder can be unprotected itself and still hold something protected: "data" is reported as
// SecretValues when data/x/secrets.env exists. The walk does not descend into linked directories,
// and the kind returned is that of the first match in directory order, which is unspecified.
std::optional<ProtectedFileKind> protected_file_inside(const fs::path& workspace, const fs::path& folder) {
  if (auto kind = protected_file_kind(workspace, folder)) return kind;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (auto kind = protected_file_kind(workspace, it->path())) return kind;
  }
  return std::nullopt;
}

}  // namespace sorbel
