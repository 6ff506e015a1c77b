#include "engine/connectors/remote/artifact/fetch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/connectors/remote/artifact/source.h"
#include "engine/connectors/remote/remote_files.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

bool is_remote_uri(std::string_view uri) {
  return uri.starts_with("s3://") || uri.starts_with("s3a://") || uri.starts_with("http://") ||
         uri.starts_with("https://") || uri.starts_with("sftp://");
}

std::string document_name(std::string_view uri) {
  const std::size_t cut = uri.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? uri : uri.substr(cut + 1);
  if (name.empty()) name = "artifact";
  return sanitize_file_name(name);
}

}  // namespace

FetchedFile::FetchedFile(fs::path path, bool temporary)
    : path_(std::move(path)), temporary_(temporary) {}

FetchedFile::FetchedFile(FetchedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}

FetchedFile& FetchedFile::operator=(FetchedFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, false);
  }
  return *this;
}

FetchedFile::~FetchedFile() { release(); }

void FetchedFile::release() noexcept {
  if (temporary_ && !path_.empty()) ::unlink(path_.c_str());
  temporary_ = false;
}

void release_fetched_file(FetchedFile& file) { file = FetchedFile(file.path(), false); }

Result<FetchedFile> fetch_artifact_uri(const ArtifactAccess& access, std::string_view uri,
                                       const fs::path& spool_folder, std::uint64_t max_bytes) {
  if (!is_remote_uri(uri)) {
    TRY(judge_local_artifact(access, uri));
    return FetchedFile(fs::path(std::string(uri)), false);
  }
  const std::string shown = uri_for_message(uri);
  TRY_ASSIGN(ArtifactSource source, open_artifact_source(access, uri, spool_folder));
  auto created = create_unique_temp(spool_folder_or_temp(spool_folder), "sorbel_input_",
                                    "_" + document_name(uri));
  if (!created) return query_error(fmt::format("spooling {}: {}", shown, created.error()));
  // Owned from here on: any failure below removes the partial copy.
  FetchedFile fetched(created->path, true);
  std::vector<char> buffer(8192);
  std::uint64_t total = 0;
  while (true) {
    auto n = source.read(buffer);
    if (!n) return query_error(fmt::format("fetching {}: {}", shown, n.error().display()));
    if (*n == 0) break;
    total += *n;
    if (total > max_bytes)
      return query_error(fmt::format("fetching {}: the document is larger than {} bytes, the most a "
                                     "fetched document may hold",
                                     shown, max_bytes));
    if (auto written = write_all_fd(created->fd.get(), std::string_view(buffer.data(), *n)); !written)
      return query_error(fmt::format("fetching {}: {}", shown, written.error()));
  }
  if (created->fd.close() != 0)
    return query_error(fmt::format("fetching {}: {}", shown, std::strerror(errno)));
  return fetched;
}


}  // namespace sorbel
