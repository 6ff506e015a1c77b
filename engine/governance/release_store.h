#pragma once
// Releases: immutable, content-addressed snapshots of what decides what a workspace runs (its
// pipeline files, plans.json and schedules.json). Building one copies each file's bytes into
// <workspace>/.sorbel/releases/objects/<sha256> and describes them in a manifest, the
// `Release`, whose id is the SHA-256 of its own content; applying one writes the stored bytes
// back into the workspace.
//
// Every release id and object name is checked to be 64 lowercase hexadecimal digits before a
// path is built from it, and every file a release names is checked to be a governed workspace
// file (a pipeline file, plans.json or schedules.json) before anything is written: a manifest
// is a file anyone can edit, and it must never steer a write outside those files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

struct Release {
  std::string id;  // release_content_id of the rest; stored as read, unchecked
  std::uint32_t schemaVersion = 1;
  std::optional<std::string> gitCommit;
  std::uint32_t formatVersion = 0;                 // the highest among the pipelines
  std::map<std::string, std::string> pipelines;    // pipeline name -> pipeline_hash
  std::map<std::string, std::map<std::string, ParamSpec>> parameters;  // only declaring ones
  std::optional<std::string> plansHash;
  std::optional<std::string> schedulesHash;
  std::set<std::string> connectionRefs;
  std::map<std::string, std::string> files;  // workspace-relative path ("/") -> sha256
  bool operator==(const Release&) const = default;
};

// What applying a release would change: files whose bytes differ or are missing, in the
// release's `files` order; governed files the release does not hold, in ascending order.
struct ActivationPlan {
  std::vector<std::string> to_write;
  std::vector<std::string> to_remove;
};

// 64 lowercase hexadecimal digits: the only shape of a release id or object name.
bool is_release_hash(std::string_view text);

std::filesystem::path releases_dir(const std::filesystem::path& workspace);
std::filesystem::path release_objects_dir(const std::filesystem::path& workspace);
// <releases_dir>/<id>.json. Error: "invalid release id {}: a release id is 64 lowercase
// hexadecimal digits" (the id as a quoted literal).
std::expected<std::filesystem::path, std::string> release_manifest_path(
    const std::filesystem::path& workspace, std::string_view id);

// The workspace files a release covers, as (relative path with "/", full path), sorted by
// relative path: the listed pipeline files inside the workspace folder, then plans.json and
// schedules.json when they exist.
std::vector<std::pair<std::string, std::filesystem::path>> workspace_release_files(
    const std::filesystem::path& workspace);

// SHA-256 of the file's bytes as lowercase hex; nothing when it cannot be read.
std::optional<std::string> hash_file_if_readable(const std::filesystem::path& path);

// Builds a release of the workspace as it is now: stores every file's bytes as an object (an
// object already stored with the right bytes is not written again) and returns the record
// with its id. Writes no manifest. Errors: "{name}: {message}" for a pipeline of a newer
// format or one that does not read as a document; "{path}: {reason}" for a file that cannot
// be read; the system's text alone when an object cannot be stored.
std::expected<Release, std::string> build_release(const std::filesystem::path& workspace);

// The SHA-256 (lowercase hex) of the record's compact JSON without `id`.
std::string release_content_id(const Release& release);

// The manifest text: pretty JSON indented by two spaces, `id` first, without a final newline.
std::string release_to_json_pretty(const Release& release);

// Reads the manifest of `id`. Errors: the invalid-id refusal; "{path}: {reason}" when it
// cannot be read or is not a release record (the reader's message names the field).
std::expected<Release, std::string> read_release(const std::filesystem::path& workspace,
                                                 std::string_view id);

// Writes the manifest of a freshly built release unless it exists: true when written, false
// when an equal manifest was already there. Error: "release {} already exists with different
// content - a release id is its hash, so this cannot happen honestly"; the read errors of an
// existing manifest; "cannot write {}: {}" / "cannot place {}: {}" when writing fails.
std::expected<bool, std::string> save_release_manifest(const std::filesystem::path& workspace,
                                                       const Release& release);

// The bytes of object `hash`, checked against it. Errors: the refusal of a name that is not
// a release hash; "{path}: {reason}"; "release object {} has been altered - its content now
// hashes to {}".
std::expected<std::string, std::string> load_release_object(const std::filesystem::path& workspace,
                                                            std::string_view hash);

ActivationPlan plan_release_activation(const std::filesystem::path& workspace,
                                       const Release& release);

// Writes every file of the release into the workspace (each through a fresh temporary file
// and a rename) and removes the governed files it does not hold. Every object is loaded and
// every path checked before the first write. Returns one line per written file (its path),
// then "removed {relative path}" per removed file. Errors: "{relative path}: {error}" for an
// object or a path refused before anything was written; "{path}: {reason}" for a failed write
// or removal, which keeps what was written before it.
std::expected<std::vector<std::string>, std::string> apply_release(
    const std::filesystem::path& workspace, const Release& release);

}  // namespace sorbel
