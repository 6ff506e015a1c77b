#pragma once
// Vault references: "${VAULT:name}" in node properties, filled with what the operator's vault
// command prints for the name. The command line is SORBEL_VAULT_COMMAND, split at white space
// (no quoting); the first word is the program, and "{name}" in each argument is replaced by
// the reference's name. The program is started directly (no shell), with empty standard
// input, and waited for within a time limit.
//
// The pass never fails a run: a reference that cannot be resolved stays as written. What went
// wrong is returned as notes that name the reference, never anything the command printed.

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct PipelineNode;

inline constexpr std::chrono::milliseconds kVaultCommandTimeout{30'000};

struct VaultOptions {
  // How long one run of the command may take; on expiry its process group is killed, and the
  // reference stays.
  std::chrono::milliseconds timeout = kVaultCommandTimeout;
  // Output beyond this many bytes makes the run a failure: a secret is short.
  std::size_t max_output_bytes = 1 << 20;
  // The run's stop (may be null): polled while the command runs; once set, its process group
  // is killed and reaped at once, and no further command is started.
  const std::atomic<bool>* cancel = nullptr;
};

// Successful results of one run: name -> value. Failures are not kept, so a later reference
// to the same name tries again.
using VaultCache = std::map<std::string, std::string>;

// SORBEL_VAULT_COMMAND split into words; empty when unset, not valid UTF-8 or blank.
std::vector<std::string> vault_command_words();

// Runs the command for one name. The value (stdout as UTF-8, trailing white space removed)
// or the reason it failed: "could not be started: {}", "exited with code {}", "was killed by
// signal {}", "did not finish within {} ms", "printed nothing", "printed more than {} bytes".
// The only error is Cancelled, when `options.cancel` was set while the command ran.
struct VaultFetch {
  bool ok = false;
  std::string value;   // when ok
  std::string reason;  // when not ok; never holds output of the command
};
Result<VaultFetch> run_vault_command(const std::vector<std::string>& words, std::string_view name,
                                     const VaultOptions& options = {});

// The vault pass over one JSON value with the given command words and cache. Appends a note
// per failed reference: "vault reference ${VAULT:<name>} was not resolved: the vault command
// <reason>" (names holding control characters are not run and not noted). Once the stop in
// `options` is set, the remaining references stay as written without a note: the caller, which
// set the stop, ends the run.
void resolve_vault_command_refs(Json& value, VaultCache& cache,
                                const std::vector<std::string>& words,
                                std::vector<std::string>& notes,
                                const VaultOptions& options = {});

// The vault pass over the properties of every node, with a cache living for this call.
// Does nothing when SORBEL_VAULT_COMMAND is unset or blank. Returns the failure notes, for
// the caller to show as warnings.
std::vector<std::string> resolve_vault_refs(std::vector<PipelineNode>& nodes,
                                            const VaultOptions& options = {});

}  // namespace sorbel
