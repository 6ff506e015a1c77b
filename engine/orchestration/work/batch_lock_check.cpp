/*
 * Tests whether a lock held by this process keeps out a second one, by holding a claim and letting
 * a child process try for the same key. check_lock_exclusion runs the parent's side and
 * lock_probe_answer gives the child's, and the two agree on the words "REFUSED" and "ACQUIRED".
 * Whatever prevents a clear answer becomes NotProven with a reason, and the text functions word
 * each verdict for the user.
 */
#include "engine/orchestration/work/batch_lock_check.h"

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/process_env.h"
#include "engine/orchestration/work/batch_queue.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The probe child only takes a lock and prints one word; one that takes longer than this is
// hung (a stuck network file system), and the check is then not proven.
constexpr auto kProbePatience = std::chrono::seconds(30);
// Applies to standard output and standard error separately.
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

LockCheck lock_unproven(std::string reason) { return {LockCheckVerdict::NotProven, std::move(reason)}; }

}  // namespace

LockCheck check_lock_exclusion(const fs::path& workspace, const LockProbeCommand& probe) {
  // The process id keeps checks running at the same time on one host from colliding; process 4711
  // uses "preflight-4711".
  const std::string key = fmt::format("preflight-{}", static_cast<long>(::getpid()));
  auto held = probe_item_claim(workspace, key);
  if (!held) return lock_unproven("could not take a lock in this workspace at all");
  fs::path program;
  if (probe.program) {
    program = *probe.program;
  } else {
    auto exe = current_exe_path();
    if (!exe) return lock_unproven("cannot find this executable: " + exe.error());
    program = *exe;
  }
  ChildSpec spec;
  spec.program = program;
  spec.args = probe.args;
  // The child receives the workspace and the key as its last two arguments, in this order, after
  // the caller's own.
  spec.args.push_back(workspace.string());
  spec.args.push_back(key);
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kProbeOutputLimit;
  spec.err_limit = kProbeOutputLimit;
  ChildWatch watch;
  // The steady clock keeps the time limit right even if the system time is changed meanwhile.
  watch.deadline = std::chrono::steady_clock::now() + kProbePatience;
  auto ran = run_child(spec, watch);
  // The claim must outlive run_child: released any earlier, the child would get the lock and
  // working locks would be reported as not excluding.
  held.reset();
  if (!ran)
    return lock_unproven("could not start a second process to test the lock: " + os_error_text(ran.error().os_error));
  // A timeout is ruled out before the output is read, so words from a hung child don't decide the
  // verdict.
  if (ran->end == ChildEnd::TimedOut)
    return lock_unproven(
        fmt::format("the lock test process did not answer within {} seconds", kProbePatience.count()));
  const std::string said = utf8_lossy(ran->out);
  // The word may stand anywhere in the output, so extra lines around it do no harm. The child's
  // exit status isn't consulted.
  if (said.find("REFUSED") != std::string::npos) return {LockCheckVerdict::Proven, {}};
  if (said.find("ACQUIRED") != std::string::npos) return {LockCheckVerdict::NotExcluding, {}};
  return lock_unproven(fmt::format("the lock test process said something unexpected: {}",
                                   utf8_prefix(trim_view(said), 200)));
}

std::string lock_probe_answer(const fs::path& workspace, const std::string& key) {
  // The claim is a temporary that lives only for this expression, so it is gone before the caller
  // prints the answer.
  return probe_item_claim(workspace, key) ? "ACQUIRED" : "REFUSED";
}

std::string lock_not_excluding_text(const fs::path& workspace) {
  return fmt::format(
      "locks do NOT exclude on {}: a second process took a lock this one was already holding. "
      "Every worker would claim every item, and each item would run once per worker, with no "
      "error anywhere. That is what an NFS mount with no lock daemon does. Fix the mount, or "
      "point workers at a local workspace. --no-check overrides this, knowing the above.",
      workspace.string());
}

// The reason lands in brackets in mid-sentence, so it should be a phrase without a closing full
// stop.
std::string lock_unproven_text(const std::string& reason) {
  return fmt::format("could not verify that locks exclude here ({}). Proceeding, but two workers on "
                     "this filesystem are unproven.",
                     reason);
}

std::string lock_proven_text(const fs::path& workspace) {
  return fmt::format("locks exclude correctly on {} - safe to run workers here.", workspace.string());
}

}  // namespace sorbel
