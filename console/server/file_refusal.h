#pragma once
// The workspace files the console's file API never reads, writes or lists the contents of:
// key material and secret values, and the console's own accounts, sign-in and policy settings.
// A caller that could read them could sign in as anyone or unseal every secret; one that could
// write them could grant itself a role or lift the policy.

#include <filesystem>
#include <optional>
#include <string_view>

namespace sorbel {

enum class ProtectedFileKind {
  KeyMaterial,      // .sorbel/keys/, .sorbel/secrets/
  SecretValues,     // secrets.env, secrets.enc (in any folder)
  AccessSettings,   // .sorbel/console.db*, .sorbel/console-users.json*, .sorbel/oidc.json,
                    // .sorbel/policy.yaml
};

// "key_material", "secret_values" or "access_settings".
std::string_view protected_file_kind_name(ProtectedFileKind kind);

// The refusal text the file API answers (400) for a kind, such as "that path holds key material
// and is not reachable through the file API".
std::string_view protected_file_message(ProtectedFileKind kind);

// The kind of protected file `relative` names, or none. `relative` is a path below the
// workspace with "/" or "\" between its parts; "." and empty parts are skipped and ".." removes
// the part before it, so "pipelines/../.sorbel/keys" is the keys folder. Names compare without
// regard to ASCII case, so a file system that folds case cannot be used to reach them, and a
// path inside a protected folder is protected as the folder is.
std::optional<ProtectedFileKind> console_file_refusal(std::string_view relative);

// The same for `resolved`, a canonical path from `resolve_inside_workspace`, against the
// canonical `workspace`: the test applies to where a link leads, not to the link's name. A path
// outside the workspace is none of these (the containment check refuses it).
std::optional<ProtectedFileKind> console_file_refusal(const std::filesystem::path& workspace,
                                                      const std::filesystem::path& resolved);

}  // namespace sorbel
