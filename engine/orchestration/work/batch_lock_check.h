#pragma once
// Proving that item claim locks exclude between processes on a workspace's file system before
// workers share a batch there. Some shared file systems (NFS with no lock daemon) tell every
// caller it holds the lock; on one of those every worker would claim every item and each item
// would run once per worker, with no error anywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorbel {

enum class LockCheckVerdict { Proven, NotExcluding, NotProven };

struct LockCheck {
  LockCheckVerdict verdict = LockCheckVerdict::NotProven;
  std::string reason;  // with NotProven only: why the check could not decide
};

// How the second process is started: `program` (empty: this executable) with `args`, then the
// workspace and the lock key. That process must answer with lock_probe_answer.
struct LockProbeCommand {
  std::optional<std::filesystem::path> program;
  std::vector<std::string> args;
};

// Takes a claim lock in `workspace`, asks a second process to take the same one, and reads its
// answer: Proven when it was refused, NotExcluding when it got the lock, NotProven (with the
// reason) when no lock could be taken here, the process could not be started, did not answer
// within 30 seconds or said something else. The lock is released before returning.
LockCheck check_lock_exclusion(const std::filesystem::path& workspace, const LockProbeCommand& probe);

// The second process's half: one attempt at the claim lock of `key`, answered "ACQUIRED" or
// "REFUSED". The lock is released on return.
std::string lock_probe_answer(const std::filesystem::path& workspace, const std::string& key);

// The refusal when the locks do not exclude on `workspace`, naming the consequence and the
// override.
std::string lock_not_excluding_text(const std::filesystem::path& workspace);
// The warning when the check could not decide: "could not verify that locks exclude here
// ({reason}). Proceeding, ...".
std::string lock_unproven_text(const std::string& reason);
// "locks exclude correctly on {workspace} - safe to run workers here."
std::string lock_proven_text(const std::filesystem::path& workspace);

}  // namespace sorbel
