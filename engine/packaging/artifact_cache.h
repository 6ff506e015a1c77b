#pragma once
// The per-user cache of unpacked self-contained builds: one folder per distinct payload, named
// after the payload's SHA-256, filled once in a private temporary folder and renamed into place
// only after its marker file is written, so that other starts see it complete or not at all.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connectors/files/archive/zip_extract.h"

namespace sorbel {

// The marker file of a complete extraction folder, holding "ok".
inline constexpr std::string_view kArtifactMarkerName = ".sorbel-ok";

// The cache root for these environment values: `xdg_cache_home` when set to an absolute path,
// else `home` + "/.cache" when `home` is set and not empty, else the system's temporary folder;
// then "sorbel/artifacts".
std::filesystem::path artifact_cache_root_for(const std::optional<std::string>& xdg_cache_home,
                                              const std::optional<std::string>& home);
// artifact_cache_root_for with this process's XDG_CACHE_HOME and HOME.
std::filesystem::path artifact_cache_root();

// "sorbel-artifact-<sha256 of payload, 64 lower-case hex digits>" inside `root`.
std::filesystem::path artifact_extraction_folder(const std::filesystem::path& root, std::string_view payload);

// Removes the temporary folders ("sorbel-artifact-<64 hex>-tmp-<pid>-<16 hex>") that dead
// processes left in `root` when they crashed while extracting: only folders owned by this
// user, never through a link, and never one whose process still lives. Returns what was
// removed; what cannot be removed is left.
std::vector<std::filesystem::path> remove_stale_artifact_temps(const std::filesystem::path& root);

// The extraction folder of `payload` under `root`, extracted first when it is not there yet
// (see the file comment). The root is created (0700) when missing and must then be private to
// this user, as must its parent and a folder that is reused. After extraction bin/duckdb and
// the files of lib/sorbel are made executable. Errors, as printed after "sorbel-runner: ":
// "mkdir {}: {}", "refusing to use the artifact cache at {root}: ...", "refusing to reuse the
// artifact cache at {folder}: ...", "rand: {errno}", extract_zip_safely's texts, "write ok
// marker: {}", "rename {tmp} -> {folder}: {}". On an extraction failure the temporary folder is
// removed; an existing complete extraction folder is never changed. Every call also removes
// what crashed starts left (remove_stale_artifact_temps).
std::expected<std::filesystem::path, std::string> prepare_artifact_dir_in(const std::filesystem::path& root,
                                                                          std::string_view payload,
                                                                          const ZipExtractLimits& limits = {});
// prepare_artifact_dir_in under artifact_cache_root().
std::expected<std::filesystem::path, std::string> prepare_artifact_dir(std::string_view payload);

// Later starts of one artifact file skip reading and hashing its payload (tens of megabytes,
// most of a start's time): the first start notes, in the private cache root, which extraction
// folder the program file with `identity` (its device, inode, size and modification and change
// times, which any rewrite of the file changes) was unpacked to. The folder of a note is used
// only when the root and the folder are private and the folder is complete; any doubt means
// nothing, and the payload is read as on a first start.
std::optional<std::filesystem::path> remembered_artifact_dir(const std::filesystem::path& root,
                                                             std::string_view identity);
// Notes `folder` (an extraction folder of `root`) for `identity`; a failure to note is ignored.
void remember_artifact_dir(const std::filesystem::path& root, std::string_view identity,
                           const std::filesystem::path& folder);

}  // namespace sorbel
