#pragma once
// The workspace files no face of the product serves, changes or removes on a caller's word:
// the console's file and pipeline parameters, the editor's file API and the MCP tools' paths
// all ask these functions. A caller that could read them could sign in as anyone, unseal every
// secret or read what others did; one that could write or remove them could grant itself a
// role, lift the policy, open the console to anyone at its next start or rewrite the record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

enum class ProtectedFileKind {
  KeyMaterial,       // .sorbel/keys/, .sorbel/secrets/
  SecretValues,      // secrets.env, secrets.enc (in any folder)
  AccessSettings,    // .sorbel/console.db*, .sorbel/console-users.json*, .sorbel/oidc.json,
                     // .sorbel/policy.yaml
  WorkspaceSettings, // the .sorbel folder itself and everything else in it (locks, backfills,
                     // releases, ...)
  Records,           // logs/ (the audit log and run logs), runs/ (history and receipts),
                     // state/ (saved state)
  Repository,        // .git/ at the workspace's root: its settings may hold a remote's token,
                     // and its hooks run as code at the next git command
};

// "key_material", "secret_values", "access_settings", "workspace_settings", "records" or
// "repository".
std::string_view protected_file_kind_name(ProtectedFileKind kind);

// What such a path holds, for a message: "key material", "secret values", "the console's
// accounts, sign-in or policy settings", "the workspace's own settings (.sorbel)", "the
// workspace's audit log, run records or saved state" or "the workspace's git repository".
std::string_view protected_file_contents(ProtectedFileKind kind);

// The refusal text of the console and the editor (400): "that path holds {contents} and is not
// reachable through the file API".
std::string protected_file_message(ProtectedFileKind kind);

// The kind of protected file `relative` names, or none. `relative` is a path below the
// workspace with "/" or "\" between its parts; "." and empty parts are skipped and ".." removes
// the part before it, so "pipelines/../.sorbel/keys" is the keys folder. Names compare without
// regard to ASCII case, so a file system that folds case cannot be used to reach them, and a
// path inside a protected folder is protected as the folder is. The workspace itself is none.
std::optional<ProtectedFileKind> protected_file_kind(std::string_view relative);

// The same for `resolved`, a canonical path, against the canonical `workspace`: the test
// applies to where a link leads, not to the link's name. A path outside the workspace is none
// of these (the containment check refuses it).
std::optional<ProtectedFileKind> protected_file_kind(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& resolved);

// For a path named without a workspace (the MCP tools take any path): the path made absolute
// with the existing part of it resolved (links followed), judged against the nearest folder
// above it that holds a ".sorbel" folder, its workspace. Without such a folder only the names
// decide: a ".sorbel" part or a secrets file.
std::optional<ProtectedFileKind> protected_file_kind_anywhere(const std::filesystem::path& path);

// The first protected file or folder found inside `folder` (a canonical folder of the canonical
// `workspace`), walking without following links, or none: removing `folder` whole would take
// it along.
std::optional<ProtectedFileKind> protected_file_inside(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& folder);

}  // namespace sorbel
