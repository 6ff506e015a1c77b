#pragma once
// Console accounts: creating one (a fresh token, shown once, stored only as its Argon2id hash)
// and carrying the accounts of the older `.sorbel/console-users.json` into the credential
// store the first time the store is used for accounts.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "console/identity/credential_store.h"

namespace sorbel {

// <workspace>/.sorbel/console-users.json
std::filesystem::path legacy_users_path(const std::filesystem::path& workspace);

// Makes a 43-character token, opens the store (importing a legacy users file first), stores
// the token's Argon2id hash under `label` with `role`, replacing an account of that label and
// signing its sessions out, and returns the token; nothing else keeps it. The label is stored
// as given; callers check that it is not empty. Errors: "token rng: {}", the store's errors,
// the import's errors, "hash token: {}", "add account: {}".
std::expected<std::string, std::string> add_console_account(const std::filesystem::path& workspace,
                                                            std::string_view label, ConsoleRole role);

// When the legacy users file exists and the store holds no account: reads it (a JSON array of
// {label, role, tokenHash}), checks every tokenHash is an Argon2 PHC string before storing any,
// stores the accounts with their hashes unchanged, and renames the file to
// console-users.json.migrated (a failed rename is ignored). Otherwise does nothing. Errors:
// "read {path}: {why}", "parse {path}: {why}", "account '{label}' in {path} has an unreadable
// tokenHash; expected an Argon2 PHC string", "add account: {}", SQLite's listing message.
std::expected<void, std::string> migrate_console_users(const std::filesystem::path& workspace,
                                                       ConsoleStore& store);

}  // namespace sorbel
