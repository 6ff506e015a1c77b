#pragma once
// The release command's work over the release store (release_store.h): recording the
// workspace as a release, checking a stored release, comparing two releases and listing the
// releases with the environments that point at them, each with the text and JSON forms the
// command prints. Switching an environment is release_activation.h.
//
// Nothing here takes the workspace's "release" lock: a build writes content objects under a
// temporary name and renames them, and a manifest is named by its own hash, so two builds of
// the same content write the same bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/exec/engine_context.h"  // ConnectionMerge
#include "engine/governance/release_store.h"

namespace sorbel {

// Whether `release` could be switched to in `workspace`: full-sentence problems, in this
// order, empty when there is none:
//   "this release stored no content, so activating it would move a pointer without changing
//    what runs. Rebuild it with a newer Sorbel." when `files` is empty;
//   per file in path order, "{path}: {error}" when its object is missing or altered
//   (load_release_object), or for a pipeline document (a ".json" path not ending in
//   "plans.json" or "schedules.json") "{path} does not compile: parse: {error}" or
//   "{path} does not compile: {error}" after `merge` (a failure of which is ignored) and the
//   SQL export;
//   "connection {} is referenced by a pipeline and is not saved in this workspace" per
//   reference without a <workspace>/connections/<name>.json;
//   "policy: ..." when the workspace policy cannot be loaded.
// `merge` may be empty: references then stay unmerged.
std::vector<std::string> check_release(const std::filesystem::path& workspace,
                                       const Release& release, const ConnectionMerge& merge);

// The problem of a manifest whose content no longer hashes to the id it is stored under:
// "this document is stored as {stored} but its content hashes to {computed}", where stored is
// the manifest's `id`, or, when that agrees with the content, the id it was requested by (its
// file name: a manifest copied under another release's name); nothing when all three agree.
std::optional<std::string> release_id_problem(std::string_view requested_id, const Release& release);

struct RecordedRelease {
  Release release;
  std::filesystem::path manifest;  // release_manifest_path of its id
  bool written = false;            // false: an equal manifest was already stored
};

// Builds a release of the workspace as it is now (build_release) and stores its manifest
// unless an equal one is there (save_release_manifest). Errors: those two functions' texts.
std::expected<RecordedRelease, std::string> record_release(const std::filesystem::path& workspace);

// "release {id}\n  {n} pipeline(s), format v{v}\n  written to {manifest}\n".
std::string recorded_release_text(const RecordedRelease& recorded);
// The manifest as JSON indented by two spaces, then a line break.
std::string recorded_release_json(const RecordedRelease& recorded);

struct ReleaseVerifyReport {
  std::string release;  // the id that was verified, as requested
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

// Verifies the release `id`, or without one the active release of `environment` (blank: none;
// check_release_environment_name first). The problems: release_id_problem, then
// check_release. Errors: "give a release id, or --environment" when neither leads to an id;
// the environment name refusal; read_release's texts.
std::expected<ReleaseVerifyReport, std::string> verify_release(
    const std::filesystem::path& workspace, const std::optional<std::string>& id,
    std::string_view environment, const ConnectionMerge& merge);

// "release {id} verifies\n", or "release {id} has {n} problem(s):\n" and "  {problem}\n" each.
std::string verify_report_text(const ReleaseVerifyReport& report);
// {"release", "ok", "problems"} indented by two spaces, then a line break.
std::string verify_report_json(const ReleaseVerifyReport& report);

// What changed from an older release to a newer one. Name lists are ascending.
struct ReleaseDiff {
  std::string from_id;
  std::string to_id;
  std::vector<std::string> added;    // pipelines only in the newer release
  std::vector<std::string> changed;  // pipelines in both whose hashes differ
  std::vector<std::string> removed;  // pipelines only in the older release
  bool plansChanged = false;         // an absent hash differs from a present one
  bool schedulesChanged = false;
  std::vector<std::string> parametersChanged;  // pipelines whose declarations differ
  std::vector<std::string> newConnectionRefs;  // references only in the newer release
  std::pair<std::uint32_t, std::uint32_t> formatVersion;  // older, newer
};

ReleaseDiff diff_releases(const Release& older, const Release& newer);

// Compares stored release `from_id` with stored release `to_id`, or without it with the
// workspace as it is now (build_release: content objects are stored, no manifest is written).
// Errors: read_release's and build_release's texts.
std::expected<ReleaseDiff, std::string> diff_release_ids(const std::filesystem::path& workspace,
                                                         std::string_view from_id,
                                                         const std::optional<std::string>& to_id);

// "  added     {}", "  changed   {}", "  removed   {}", "  changed   plans.json",
// "  changed   schedules.json", "  contract  {} declares different parameters",
// "  needs     connection {}" lines; "{from} and {to} are the same control plane" when nothing
// but the format versions could differ. Every line ends in a line break.
std::string release_diff_text(const ReleaseDiff& diff);
// The eight keys added, changed, removed, plansChanged, schedulesChanged, parametersChanged,
// newConnectionRefs, formatVersion, indented by two spaces, then a line break.
std::string release_diff_json(const ReleaseDiff& diff);

// The releases of the workspace, newest manifest first ("  {id}" each, or "no releases in this
// workspace"), then, when the environments folder can be read, an empty line and
// "  {name:<14} active {id or -}  (previous {id or -})" per environment in name order. Reads
// only; never fails.
std::string release_listing_text(const std::filesystem::path& workspace);

}  // namespace sorbel
