#pragma once
// A document named by a URI as a local file, for readers that need random access (PDF, the
// central directory at the end of a ZIP). A local path is used in place; a remote document
// (s3://, s3a://, http(s)://, sftp://) is copied into a spool file that goes away with the
// FetchedFile.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/base/files/file_name.h"
#include "engine/connectors/remote/object_store/s3_requests.h"
#include "engine/error.h"

namespace sorbel {

// A fetched document, owned by the caller: a spool file (`temporary`) is removed when the
// FetchedFile goes (a failure to remove it is ignored); a local path is never touched.
// Move-only.
class FetchedFile {
 public:
  FetchedFile(std::filesystem::path path, bool temporary);
  FetchedFile(FetchedFile&& other) noexcept;
  FetchedFile& operator=(FetchedFile&& other) noexcept;
  FetchedFile(const FetchedFile&) = delete;
  FetchedFile& operator=(const FetchedFile&) = delete;
  ~FetchedFile();

  const std::filesystem::path& path() const { return path_; }
  bool temporary() const { return temporary_; }

 private:
  void release() noexcept;
  std::filesystem::path path_;
  bool temporary_ = false;
};

// Removes a spool file now (what dropping the FetchedFile does).
void release_fetched_file(FetchedFile& file);

// The most a fetched document may hold: a spool copy stops with an error past it, so a document
// that never ends cannot fill the disk.
inline constexpr std::uint64_t kMaxFetchedDocumentBytes = 16ull * 1024 * 1024 * 1024;

// A URI starting with none of "s3://", "s3a://", "http://", "https://", "sftp://" is a local
// path, returned as it is (nothing opened or tested; "file://" is not recognised). Otherwise the
// document is opened with open_artifact_source (its errors returned unchanged, no file made) and
// copied into "sorbel_input_{pid}_{ns}_{n}_{name}" created exclusively (mode 0600) in
// `spool_folder` (the system's temporary folder when empty); {name} is the URI's text after its
// last "/" or "\" ("artifact" when empty) through sanitize_file_name (file_name.h). Errors (Query): "spooling
// {uri}: {reason}" when the file cannot be created; "fetching {uri}: {reason}" when reading or
// writing fails or the document passes `max_bytes` (the partial file is then removed).
Result<FetchedFile> fetch_artifact_uri(const ArtifactAccess& access, std::string_view uri,
                                       const std::filesystem::path& spool_folder = {},
                                       std::uint64_t max_bytes = kMaxFetchedDocumentBytes);

}  // namespace sorbel
