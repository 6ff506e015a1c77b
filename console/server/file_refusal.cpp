/*
 * Decides whether a workspace path is protected by reducing it to lower-case parts and comparing
 * those with fixed names. The overload for resolved paths makes the path relative to the workspace
 * and passes it to the text overload, so both follow one set of rules. Two switches turn the
 * resulting kind into a stable name and a refusal text.
 */
#include "console/server/file_refusal.h"

#include <string>
#include <vector>

#include "engine/base/text.h"
#include "engine/base/workspace_containment.h"

namespace sorbel {

namespace {

// Works on the text alone and never touches the disk. "a/../.SORBEL//keys" gives ".sorbel" and
// "keys": ".." drops "a", the empty part is skipped and case is folded. A ".." with nothing before
// it is ignored.
std::vector<std::string> refusal_path_parts(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Each pass moves start past the separator it found; the last one sets it to size + 1, which
  // ends the loop, also for an empty path.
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

}  // namespace

std::string_view protected_file_kind_name(ProtectedFileKind kind) {
  switch (kind) {
    case ProtectedFileKind::KeyMaterial: return "key_material";
    case ProtectedFileKind::SecretValues: return "secret_values";
    case ProtectedFileKind::AccessSettings: return "access_settings";
  }
  return "key_material";
}

std::string_view protected_file_message(ProtectedFileKind kind) {
  switch (kind) {
    case ProtectedFileKind::KeyMaterial:
      return "that path holds key material and is not reachable through the file API";
    case ProtectedFileKind::SecretValues:
      return "that path holds secret values and is not reachable through the file API";
    case ProtectedFileKind::AccessSettings:
      return "that path holds the console's accounts, sign-in or policy settings and is not "
             "reachable through the file API";
  }
  return "that path is not reachable through the file API";
}

std::optional<ProtectedFileKind> console_file_refusal(std::string_view relative) {
  const std::vector<std::string> parts = refusal_path_parts(relative);
  if (parts.empty()) return std::nullopt;
  // Looks at each part, not just the last, so "a/Secrets.env/b" is refused as well, at whatever
  // depth the name stands.
  for (const std::string& part : parts)
    if (part == "secrets.env" || part == "secrets.enc") return ProtectedFileKind::SecretValues;
  // The rules below concern only what lies inside the workspace's top-level .sorbel folder; the
  // size test also keeps parts[1] in range.
  if (parts.size() < 2 || parts[0] != ".sorbel") return std::nullopt;
  const std::string& second = parts[1];
  if (second == "keys" || second == "secrets") return ProtectedFileKind::KeyMaterial;
  // console.db with its journal, WAL and shared-memory files; the legacy users file and the
  // name it is kept under once migrated.
  if (second.starts_with("console.db") || second.starts_with("console-users.json") ||
      second == "oidc.json" || second == "policy.yaml")
    return ProtectedFileKind::AccessSettings;
  return std::nullopt;
}

std::optional<ProtectedFileKind> console_file_refusal(const std::filesystem::path& workspace,
                                                      const std::filesystem::path& resolved) {
  // Must come before the relative form is taken. With the workspace "/ws", the outside path
  // "/.sorbel/keys" would become "../.sorbel/keys", lose its ".." in the splitter and be mistaken
  // for the workspace's own keys.
  if (!path_is_within(workspace, resolved)) return std::nullopt;
  return console_file_refusal(resolved.lexically_relative(workspace).generic_string());
}

}  // namespace sorbel
