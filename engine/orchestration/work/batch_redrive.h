#pragma once
// Redriving a queued batch: its ledger keeps only the finished ("ok") attempts, so every item
// that failed, waits out a backoff or ran out of attempts is worked again from its first attempt.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace sorbel {

// Under the store lock "ledger-{batch}": reads the ledger (read_batch_ledger: unreadable lines
// are not counted), keeps the "ok" lines in their order and, when any other line was read,
// replaces the ledger with the kept lines (each as ledger_line_to_json and a line feed) through
// a fresh temporary file and a rename, so that a reader sees the old ledger or the new one. A
// missing ledger or one with nothing to clear is left untouched. Returns how many lines were
// cleared. Errors: "batch id \"{batch}\" is not a plain file name" (nothing read), the lock's
// text, "redrive: {temporary}: {reason}" when the new ledger cannot be written, "redrive:
// {ledger}: {reason}" when it cannot be put in place; the old ledger stays then.
std::expected<std::uint64_t, std::string> redrive_batch(const std::filesystem::path& workspace,
                                                        const std::string& batch);

}  // namespace sorbel
