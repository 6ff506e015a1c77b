#include "console/identity/account_changes.h"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "console/identity/accounts.h"
#include "console/identity/credential_store.h"
#include "console/identity/tokens.h"

namespace sorbel {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

AccountChangeError account_change_error(AccountChangeFault fault, std::string message) {
  return AccountChangeError{fault, std::move(message)};
}

// One write transaction on the shared connection. BEGIN IMMEDIATE takes SQLite's write lock at
// once, so the `accounts` command of another process cannot change the table between our test
// and our change; anything not committed is rolled back when the guard goes.
class AccountStoreTransaction {
 public:
  static std::expected<AccountStoreTransaction, std::string> begin(ConsoleStore& store) {
    if (auto begun = store.run("BEGIN IMMEDIATE", {}); !begun) return std::unexpected(begun.error());
    return AccountStoreTransaction(store);
  }
  AccountStoreTransaction(AccountStoreTransaction&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)) {}
  AccountStoreTransaction(const AccountStoreTransaction&) = delete;
  AccountStoreTransaction& operator=(const AccountStoreTransaction&) = delete;
  AccountStoreTransaction& operator=(AccountStoreTransaction&&) = delete;
  ~AccountStoreTransaction() {
    if (store_) (void)store_->run("ROLLBACK", {});
  }

  std::expected<void, std::string> commit() {
    auto done = store_->run("COMMIT", {});
    if (!done) return std::unexpected(done.error());
    store_ = nullptr;
    return {};
  }

 private:
  explicit AccountStoreTransaction(ConsoleStore& store) : store_(&store) {}
  ConsoleStore* store_;
};

// Whether the accounts would keep an administrator once `label` stops being one.
bool admin_remains_without(const std::vector<Account>& accounts, std::string_view label) {
  bool label_is_admin = false;
  bool other_admin = false;
  for (const Account& account : accounts) {
    if (account.role != ConsoleRole::Admin) continue;
    (account.label == label ? label_is_admin : other_admin) = true;
  }
  return !label_is_admin || other_admin;
}

AccountChangeError store_not_open() {
  return account_change_error(AccountChangeFault::StoreFailed, "credential store busy");
}

}  // namespace

std::string_view account_change_fault_name(AccountChangeFault fault) {
  switch (fault) {
    case AccountChangeFault::LastAdmin: return "last_admin";
    case AccountChangeFault::NotFound: return "not_found";
    case AccountChangeFault::StoreFailed: return "store_failed";
  }
  return "store_failed";
}

std::expected<std::string, AccountChangeError> issue_console_account(ConsoleAccess& access,
                                                                     std::string_view label,
                                                                     ConsoleRole role) {
  // The token and its Argon2 hash are made before the lock: the hash takes a noticeable moment
  // and every sign-in waits on this lock.
  auto token = random_console_secret();
  if (!token)
    return std::unexpected(account_change_error(AccountChangeFault::StoreFailed,
                                                fmt::format("token rng: {}", token.error())));
  auto hash = hash_account_token(*token);
  if (!hash) return std::unexpected(account_change_error(AccountChangeFault::StoreFailed, hash.error()));
  {
    std::lock_guard lock(access.store_mu);
    ConsoleStore* open_store = current_store(access);
    if (!open_store) return std::unexpected(store_not_open());
    ConsoleStore& store = *open_store;
    if (auto imported = migrate_console_users(access.workspace, store); !imported)
      return std::unexpected(account_change_error(AccountChangeFault::StoreFailed, imported.error()));
    auto tx = AccountStoreTransaction::begin(store);
    if (!tx)
      return std::unexpected(account_change_error(AccountChangeFault::StoreFailed,
                                                  fmt::format("add account: {}", tx.error())));
    auto accounts = list_accounts(store);
    if (!accounts)
      return std::unexpected(account_change_error(AccountChangeFault::StoreFailed,
                                                  fmt::format("add account: {}", accounts.error())));
    if (role != ConsoleRole::Admin && !admin_remains_without(*accounts, label))
      return std::unexpected(account_change_error(AccountChangeFault::LastAdmin,
                                                  std::string(kLastAdministratorText)));
    if (auto written = upsert_account(store, label, role, *hash); !written)
      return std::unexpected(account_change_error(AccountChangeFault::StoreFailed, written.error()));
    if (auto committed = tx->commit(); !committed)
      return std::unexpected(account_change_error(AccountChangeFault::StoreFailed,
                                                  fmt::format("add account: {}", committed.error())));
  }
  reload_accounts(access);
  return std::move(*token);
}

std::expected<void, AccountChangeError> remove_console_account(ConsoleAccess& access,
                                                               std::string_view label) {
  std::int64_t removed = 0;
  {
    std::lock_guard lock(access.store_mu);
    ConsoleStore* open_store = current_store(access);
    if (!open_store) return std::unexpected(store_not_open());
    ConsoleStore& store = *open_store;
    auto failed = [](const std::string& why) {
      return std::unexpected(account_change_error(AccountChangeFault::StoreFailed,
                                                  fmt::format("remove account: {}", why)));
    };
    auto tx = AccountStoreTransaction::begin(store);
    if (!tx) return failed(tx.error());
    auto accounts = list_accounts(store);
    if (!accounts) return failed(accounts.error());
    if (!admin_remains_without(*accounts, label))
      return std::unexpected(account_change_error(AccountChangeFault::LastAdmin,
                                                  std::string(kLastAdministratorText)));
    // delete_account removes the account's sessions as well, so a removed account's browser
    // signs out at its next request.
    auto deleted = delete_account(store, label);
    if (!deleted)
      return std::unexpected(account_change_error(AccountChangeFault::StoreFailed, deleted.error()));
    removed = *deleted;
    if (auto committed = tx->commit(); !committed) return failed(committed.error());
  }
  reload_accounts(access);
  if (removed == 0)
    return std::unexpected(account_change_error(AccountChangeFault::NotFound, "no account with that name"));
  return {};
}

std::expected<std::string, AccountChangeError> issue_console_api_key(
    ConsoleAccess& access, std::string_view label, ConsoleRole role,
    std::optional<std::int64_t> expires_days, std::int64_t now) {
  std::optional<std::int64_t> expires_at;
  if (expires_days && *expires_days >= 1) {
    // A number of days past what the clock can hold means "as late as can be written".
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    expires_at = *expires_days > (max - now) / kSecondsPerDay ? max : now + *expires_days * kSecondsPerDay;
  }
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::unexpected(store_not_open());
  auto key = add_api_key(*store, label, role, expires_at);
  if (!key) return std::unexpected(account_change_error(AccountChangeFault::StoreFailed, key.error()));
  return std::move(*key);
}

std::expected<std::int64_t, AccountChangeError> revoke_console_api_keys(ConsoleAccess& access,
                                                                        std::string_view label) {
  std::lock_guard lock(access.store_mu);
  ConsoleStore* store = current_store(access);
  if (!store) return std::unexpected(store_not_open());
  auto revoked = revoke_api_key(*store, label);
  if (!revoked) return std::unexpected(account_change_error(AccountChangeFault::StoreFailed, revoked.error()));
  if (*revoked == 0)
    return std::unexpected(account_change_error(AccountChangeFault::NotFound, "no live key with that name"));
  return *revoked;
}

}  // namespace sorbel
