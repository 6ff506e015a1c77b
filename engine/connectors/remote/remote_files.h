#pragma once
// Small file helpers this family shares: whole writes to a descriptor, and exclusive creation of
// uniquely named temporary files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/base/unique_fd.h"
#include "engine/error.h"

namespace sorbel {

// True for s3:// and s3a:// (case-sensitive).
inline bool is_s3_uri(std::string_view uri) {
  return uri.starts_with("s3://") || uri.starts_with("s3a://");
}

// Writes all of `bytes`, retrying interrupted and short writes; the errno text on failure.
std::expected<void, std::string> write_all_fd(int fd, std::string_view bytes);

// The system's temporary folder when `folder` is empty, else `folder`.
std::filesystem::path spool_folder_or_temp(const std::filesystem::path& folder);

// Creates "{prefix}{pid}_{unix ns}_{sequence}{suffix}" in `folder` with O_CREAT|O_EXCL|
// O_NOFOLLOW, mode 0600, read-write; a name that is taken is never opened: another sequence
// number is tried. Returns the descriptor and the path, or the errno text.
struct CreatedTemp {
  UniqueFd fd;
  std::filesystem::path path;
};
std::expected<CreatedTemp, std::string> create_unique_temp(const std::filesystem::path& folder,
                                                           std::string_view prefix,
                                                           std::string_view suffix);

// `uri` for messages: a password in the authority ("scheme://user:password@host") is shown
// as "***"; everything else as written.
std::string uri_for_message(std::string_view uri);

}  // namespace sorbel
