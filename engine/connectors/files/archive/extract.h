#pragma once
// Archive extraction: one archive (ZIP, TAR, gzip-compressed TAR or a single gzip file) named
// by a URI, its members landed under a destination (a local folder or an s3:// prefix), one
// row and one artifact record per landed member.
//
// An archive is untrusted input. Member names are joined to the destination so that no path
// leaves it; a name that keeps no piece is refused; local folders are walked with O_NOFOLLOW so
// a symbolic link already in the destination is never followed; partial files are created with
// O_EXCL; links, folders and devices in an archive are never created; the member and expansion
// limits count the entries and the bytes actually read, not what headers claim.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/run_types.h"

namespace sorbel {

struct ArchiveExtractSettings {
  std::string relation;  // the node's id: its output relation and the artifacts' node
  std::string uri_column = "uri";
  std::string sha_column = "sha256";
  std::optional<std::string> input_relation;
  JsonValue access;  // the node's remote-access properties, as written
  std::string destination;
  std::string naming = "preserve";
  std::string if_exists = "skip";
  std::vector<std::string> include, exclude;
  std::string on_error = "fail";
  std::uint64_t part_size_bytes = 8ull << 20;
  std::uint64_t max_members = 10000;
  std::uint64_t max_uncompressed_bytes = 50ull << 30;
  // Where remote archives are spooled: the run's private folder (the system's temporary folder
  // when empty).
  std::filesystem::path spool_folder;
  // The run's cancel flag (may be null): checked before every member and between the chunks of
  // a member, so a stop does not wait for a large archive to end.
  const std::atomic<bool>* cancel = nullptr;
  // The run's judge of a local archive a row names (RemoteAccessOptions::local_read_fence).
  std::function<std::optional<std::string>(std::string_view path)> local_read_fence;
};

// The settings record the compiler wrote; missing keys keep the defaults above.
ArchiveExtractSettings archive_extract_settings(const Json& settings);

// One archive to extract: its URI, the expected SHA-256 (not checked here) and its row.
struct ArchiveItem {
  std::string uri;
  std::optional<std::string> sha256;
  JsonValue row;
};

// Whole-name glob: '?' one character, '*' any run (slashes included); no classes, no escapes.
bool archive_glob_matches(std::string_view pattern, std::string_view name);
// Passes include (when any) and no exclude.
bool member_selected(std::string_view name, const ArchiveExtractSettings& settings);
// Takes one from `remaining`, or fails (Config) with the member-limit message.
Result<void> check_member_limit(std::uint64_t& remaining, std::string_view uri, std::string_view name);
// The text after the last '/' or '\' (the whole name without either).
std::string member_file_name(std::string_view name);
// The pieces of `relative` that survive the safe join: split at '/' and '\', trailing ':'
// removed from each, empty, "." and ".." dropped.
std::vector<std::string> member_path_pieces(std::string_view relative);
// The destination without trailing slashes, "/", and the surviving pieces joined by "/".
std::string member_destination(std::string_view destination, std::string_view relative);

// Reads a stream: the count (0 at the end) or the reason.
using ArchiveByteReader = std::function<std::expected<std::size_t, std::string>(char*, std::size_t)>;

// Extracts one archive, appending rows (archive_uri, member_name, member_index, uri,
// media_type, compressed_size, size_bytes, sha256) and artifact records; what was appended
// before a failure stays. Errors: see the failure table of the stage (Config for an unknown
// kind, the member limit, ifExists "error", a missing S3 setup; Query otherwise).
Result<void> extract_archive(const ArchiveExtractSettings& settings, const ArchiveItem& item,
                             std::vector<JsonValue>& rows, std::vector<ArtifactRef>& artifacts);

}  // namespace sorbel
