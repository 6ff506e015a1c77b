#pragma once
// Runs one external component process for one request: starts the manifest's command in the
// component's folder, hands over the request, follows its progress and result lines, enforces
// the time limit and the run's cancel flag, and judges how it ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/code/plugins/protocol.h"
#include "engine/doc/catalog_manifests.h"

namespace sorbel::plugin {

// A component may print at most this much on standard output, and as much again on standard
// error, in one run; more stops it.
inline constexpr std::size_t kPluginOutputLimit = 64u << 20;

using ProgressCallback = std::function<void(const Progress&)>;

// The Response of the last result line of a run that exited with code 0, or the failure text:
// "cannot start {}: {}", "cancelled", "did not finish within {}s", "did not answer with a control
// message. stderr: {}", the trimmed standard error of a failed exit (else "exited non-zero with
// no message"), "printed more than {} bytes". The program runs in its own process group, which
// cancel, the time limit (timeoutSecs from the delivery of the request, 0 counting as 1) and the
// output limit kill whole; the cancel flag (may be null) and the deadline are checked at least
// every 20 ms however fast the program prints. Progress is reported on the calling thread as
// each line arrives. A line on standard output that is not UTF-8 ends the reading of messages.
// After the program exits its outputs are read until they end or stay silent for 200 ms; what
// it left running in its group is then killed.
std::expected<Response, std::string> run_plugin_process(const InstalledComponent& component,
                                                        const Request& request,
                                                        const ProgressCallback& on_progress,
                                                        const std::atomic<bool>* cancel);

// One artifact as checked: the file found, its SHA-256 and its real size.
struct VerifiedArtifact {
  std::uint64_t bytes = 0;
  std::string uri;
  std::string hash;
  std::optional<std::string> mediaType;
  std::optional<std::string> role;
};

// Checks each artifact in order: a relative uri is taken inside `artifact_dir`; the file, all
// links followed, must lie inside `artifact_dir`, be a regular file, be readable and hold at most
// 2 GiB, which are hashed as they are read; a declared hash must match (any letter case). The
// first failure ends the check: "an artifact was declared with no uri", "artifact {} was
// declared and cannot be read: {}" (also "larger than {} bytes"), "artifact {} is outside the
// artifact folder {}: an artifact must be a file the component wrote there", "artifact {} is not
// a regular file", "artifact {} was declared with hash {} and hashes to {}".
std::expected<std::vector<VerifiedArtifact>, std::string> check_plugin_artifacts(
    const std::string& artifact_dir, const std::vector<Artifact>& artifacts);

}  // namespace sorbel::plugin
