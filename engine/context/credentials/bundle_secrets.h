#pragma once
// Bundle secrets: the `${ENV:NAME}` placeholders of node properties filled from the process
// environment or from the workspace's two secrets files, `secrets.env` (plain NAME=VALUE lines)
// and `secrets.enc` (the same text encrypted under SORBEL_BUNDLE_PASSPHRASE), and the reverse
// step that packs a pipeline with placeholders in place of its literal secrets.
//
// Secret values go only into the document in memory: never into the process environment, a
// file, a message or an argument list. Error texts name files and variables, never values.

#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/context/credentials/vault.h"

namespace sorbel {

struct PipelineNode;

// Name -> value.
using SecretsMap = std::map<std::string, std::string>;

// The lines of a secrets.env text: split at "\n" (a "\r" before it, and at the end of the last
// line, removed); lines that are blank or start with "#" after leading white space, lines
// without "=", and lines whose name (before the first "=", trimmed) is empty are skipped; the
// value is everything after the first "=" exactly, less one trailing "\r"; a later line wins.
SecretsMap parse_env_lines(std::string_view text);

// What one filling pass shares across all the strings it rewrites.
struct EnvExpansion {
  const SecretsMap* secrets = nullptr;  // may be null: the environment alone
  std::set<std::string> warned;         // names already reported unresolved
  // Each value inserted from `secrets` with its placeholder, "${ENV:NAME}" (once per name).
  std::map<std::string, std::string> used;
  // Receives each warning line ("sorbel-runner: ${ENV:NAME} is unresolved (...)", without a
  // newline); absent: the line goes to standard error.
  std::function<void(const std::string&)> on_warning;
};

// Every `${ENV:name}` in `text` replaced, left to right: the environment's value when the
// (trimmed) name is set to valid UTF-8, else the secrets map's value, else the placeholder stays
// as written and the name is reported once per expansion. Replacements are not scanned again.
std::string expand_env_placeholders(std::string_view text, EnvExpansion& expansion);

// expand_env_placeholders over every string inside `value` (array elements and object member
// values at any depth; keys, numbers, booleans and null unchanged).
void expand_env_placeholders_in_value(Json& value, EnvExpansion& expansion);

// The reverse: in every string inside `value`, each pair's literal replaced by "${ENV:<name>}",
// pairs applied in list order (put a longer literal before one it contains).
void substitute_placeholders_in_value(
    Json& value, const std::vector<std::pair<std::string, std::string>>& literal_to_name);

struct BundleSecretsOptions {
  VaultOptions vault;
  // Each failed vault reference's note, as resolve_vault_refs words it; absent: dropped.
  std::function<void(const std::string&)> on_vault_note;
  // The unresolved-placeholder warnings, as in EnvExpansion.
  std::function<void(const std::string&)> on_warning;
  // When given, receives a (value, "${ENV:NAME}") pair for each value taken from the secrets
  // files, longest value first, for the run to mask in what it shows.
  std::vector<std::pair<std::string, std::string>>* secret_masks = nullptr;
};

// Fills the placeholders of every node's properties: first the vault references, then the
// environment placeholders from the environment, `secrets_env` and `<workspace>/secrets.enc`
// (its entries replace those of secrets.env). A missing or unreadable secrets.env is no error;
// without secrets.enc no passphrase is needed. Errors (the document then has its vault
// references filled and no environment placeholder expanded):
// "secrets.enc present but SORBEL_BUNDLE_PASSPHRASE is not set", "read {path}: {reason}",
// "decode secrets.enc: {reason}", "secrets.enc is corrupt (too short)", "derive bundle key: {}",
// "wrong SORBEL_BUNDLE_PASSPHRASE or corrupt secrets.enc", "secrets.enc not UTF-8: {}".
std::expected<void, std::string> load_bundle_secrets(std::vector<PipelineNode>& nodes,
                                                     const std::filesystem::path& workspace,
                                                     const std::filesystem::path& secrets_env,
                                                     const BundleSecretsOptions& options = {});

// The secrets map of the two files alone (secrets.env, then secrets.enc over it), with the
// errors of load_bundle_secrets. Exposed for the bundle writer's round trip and for tests.
std::expected<SecretsMap, std::string> read_bundle_secrets(const std::filesystem::path& workspace,
                                                           const std::filesystem::path& secrets_env);

}  // namespace sorbel
