#include "console/identity/accounts.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "console/identity/argon2_phc.h"
#include "console/identity/tokens.h"
#include "engine/base/files/file_text.h"
#include "engine/doc/value_record_reader.h"
#include "engine/error.h"

namespace sorbel {
namespace {

namespace ri = records_internal;

// Far beyond any list of accounts; keeps a wrong file in its place from exhausting memory.
constexpr std::size_t kLegacyUsersFileCap = std::size_t{16} << 20;

Account read_legacy_account(const Json& v) {
  ri::Fields f(v, "Account", {{"label", true}, {"role", true}, {"tokenHash", true}});
  Account account;
  account.label = ri::str(f.req(0));
  account.role = static_cast<ConsoleRole>(ri::variant_index(f.req(1), {"viewer", "operator", "admin"}));
  account.token_hash = ri::str(f.req(2));
  return account;
}

std::expected<std::vector<Account>, std::string> read_legacy_accounts(std::string_view text) {
  return ri::guarded<std::vector<Account>>([&] {
    Json doc = ri::read_json_text_checked(text, {"label", "role", "tokenHash"});
    return ri::list(doc, read_legacy_account);
  });
}

}  // namespace

std::filesystem::path legacy_users_path(const std::filesystem::path& workspace) {
  return workspace / ".sorbel" / "console-users.json";
}

std::expected<void, std::string> migrate_console_users(const std::filesystem::path& workspace,
                                                       ConsoleStore& store) {
  const auto path = legacy_users_path(workspace);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  TRY_ASSIGN(auto existing, list_accounts(store));
  if (!existing.empty()) return {};
  auto text = read_utf8_text_file(path, kLegacyUsersFileCap);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error().reason));
  auto accounts = read_legacy_accounts(*text);
  if (!accounts) return std::unexpected(fmt::format("parse {}: {}", path.string(), accounts.error()));
  for (const auto& account : *accounts) {
    if (!parse_argon2_phc(account.token_hash))
      return std::unexpected(fmt::format(
          "account '{}' in {} has an unreadable tokenHash; expected an Argon2 PHC string",
          account.label, path.string()));
  }
  for (const auto& account : *accounts) TRY(upsert_account(store, account.label, account.role, account.token_hash));
  auto migrated = path;
  migrated.replace_extension("json.migrated");
  std::filesystem::rename(path, migrated, ec);  // a failed move is ignored: the import is done
  return {};
}

std::expected<std::string, std::string> add_console_account(const std::filesystem::path& workspace,
                                                            std::string_view label, ConsoleRole role) {
  auto token = random_console_secret();
  if (!token) return std::unexpected(fmt::format("token rng: {}", token.error()));
  TRY_ASSIGN(auto store, open_console_store(workspace));
  TRY(migrate_console_users(workspace, store));
  TRY_ASSIGN(auto hash, hash_account_token(*token));
  TRY(upsert_account(store, label, role, hash));
  return std::move(*token);
}

}  // namespace sorbel
