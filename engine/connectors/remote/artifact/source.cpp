#include "engine/connectors/remote/artifact/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/partial_file.h"
#include "engine/base/unique_fd.h"
#include "engine/connectors/remote/media_type.h"
#include "engine/connectors/remote/pushed_stream.h"
#include "engine/connectors/remote/remote_files.h"
#include "engine/context/http/agent.h"
#include "engine/context/remote/sftp_client.h"
#include "engine/context/remote/sftp_url.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A file read through its descriptor; `what` names it in read errors.
class FdReader final : public ByteReader {
 public:
  FdReader(UniqueFd fd, std::string what) : fd_(std::move(fd)), what_(std::move(what)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    while (true) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return query_error(fmt::format("artifact.copy: reading {}: {}", what_, std::strerror(errno)));
    }
  }

 private:
  UniqueFd fd_;
  std::string what_;
};

SftpCredentials sftp_credentials(const ArtifactAccess& access) {
  SftpCredentials c;
  c.password = access.password;
  c.privateKey = access.private_key;
  c.keyPassphrase = access.key_passphrase;
  c.hostFingerprint = access.host_fingerprint;
  return c;
}

std::string sftp_user(const ArtifactAccess& access, const SftpUrl& url) {
  if (access.user) return *access.user;
  return url.user.value_or("");
}

Result<ArtifactSource> open_s3(const ArtifactAccess& access, std::string_view uri,
                               const std::atomic<bool>* cancel) {
  if (!access.s3)
    return config_error(fmt::format(
        "artifact.copy: {} needs S3 credentials - pick a saved S3 connection on the node, or set "
        "its access key and secret key",
        uri));
  TRY_ASSIGN(S3Url url, parse_s3_url(uri));
  TRY_ASSIGN(std::unique_ptr<ByteReader> body, s3_get_object_stream(*access.s3, url.bucket, url.key, cancel));
  return ArtifactSource(ArtifactSource::Kind::S3Body, std::move(body));
}

Result<ArtifactSource> open_http(const ArtifactAccess& access, std::string_view uri,
                                 const std::atomic<bool>* cancel) {
  const std::string shown = uri_for_message(uri);
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(uri);
  for (const auto& header : access.headers) request.headers.push_back(header);
  TRY_ASSIGN(std::unique_ptr<PushedStream> stream,
             PushedStream::start_stoppable([request, shown](const PushedStream::Sink& sink, const std::atomic<bool>& stop) -> Result<void> {
               HttpRequest own = request;
               own.body_sink = sink;
               own.stop = &stop;
               auto answer = http_agent().send(own);
               if (!answer)
                 return query_error(fmt::format("artifact.copy: fetching {}: {}", shown, answer.error().message));
               if (answer->status >= 400)
                 return query_error(fmt::format("artifact.copy: fetching {}: HTTP status {}", shown, answer->status));
               // The agent keeps the body of an answer outside 200-299 (a redirect it did not
               // follow) instead of streaming it; such an answer is accepted as it is.
               if ((answer->status < 200 || answer->status >= 300) && !answer->body.empty())
                 if (!sink(answer->body)) return {};
               return {};
             }, cancel));
  return ArtifactSource(ArtifactSource::Kind::HttpBody, std::move(stream));
}

Result<ArtifactSource> open_sftp_spooled(const ArtifactAccess& access, std::string_view uri,
                                         const fs::path& spool_folder, const std::atomic<bool>* cancel) {
  TRY_ASSIGN(SftpUrl url, parse_sftp_url(uri));
  auto spool = create_unique_temp(spool_folder_or_temp(spool_folder), "sorbel_artifact_", ".spool");
  if (!spool) return query_error(fmt::format("artifact.copy: spool write: {}", spool.error()));
  // The spool file is known only by its descriptor from here on: unlinked at once, it cannot be
  // left behind, whatever way this process ends.
  ::unlink(spool->path.c_str());
  std::optional<std::string> write_error;
  auto done = sftp_connect_session(
      url.path, sftp_credentials(access), url.host, url.port, sftp_user(access, url),
      [&](const std::string& path, SftpSession& session) -> std::expected<void, std::string> {
        return sftp_read_file_chunks(path, session, [&](std::string_view piece) {
          if (auto written = write_all_fd(spool->fd.get(), piece); !written) {
            write_error = written.error();
            return false;
          }
          return true;
        });
      },
      SftpConnectOptions{.auth_failed_suffix = {}, .cancel = cancel});
  if (cancel != nullptr && cancel->load()) return cancelled_error();
  if (write_error) return query_error(fmt::format("artifact.copy: spool write: {}", *write_error));
  if (!done) return query_error(fmt::format("changed/sftp: {}", done.error()));
  if (::lseek(spool->fd.get(), 0, SEEK_SET) != 0)
    return query_error(fmt::format("artifact.copy: spool reopen: {}", std::strerror(errno)));
  return ArtifactSource(ArtifactSource::Kind::SpoolFile,
                        std::make_unique<FdReader>(std::move(spool->fd), uri_for_message(uri)));
}

Result<ArtifactSource> open_local(const ArtifactAccess& access, std::string_view uri) {
  TRY(judge_local_artifact(access, uri));
  const std::string path(uri);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return query_error(fmt::format("artifact.copy: opening {}: {}", uri, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
    return query_error(fmt::format("artifact.copy: opening {}: {}", uri, std::strerror(EISDIR)));
  return ArtifactSource(ArtifactSource::Kind::LocalFile, std::make_unique<FdReader>(std::move(fd), path));
}

// Fills `buffer` from `reader` until it is full or the source ends; the count read.
Result<std::size_t> fill_buffer(ByteReader& reader, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    TRY_ASSIGN(std::size_t n, reader.read(buffer.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

Result<ArtifactCopyResult> copy_to_s3(const ArtifactCopyOptions& options, HashingReader& reader,
                                      std::string_view target) {
  if (!options.access.s3)
    return config_error(fmt::format("writing to {} needs S3 credentials on the node", target));
  const S3ClientConfig& s3 = *options.access.s3;
  TRY_ASSIGN(S3Url url, parse_s3_url(target));
  const std::uint64_t part_size = options.part_size == 0 ? kDefaultArtifactPartSize : options.part_size;
  if (part_size > kMaxArtifactPartSize)
    return config_error(fmt::format(
        "artifact.copy: a part size of {} bytes is larger than the 5 GiB an S3 part may hold",
        part_size));
  std::vector<char> buffer;
  try {
    buffer.resize(static_cast<std::size_t>(part_size));
  } catch (const std::bad_alloc&) {
    return query_error(fmt::format("artifact.copy: cannot hold a part of {} bytes in memory", part_size));
  }
  TRY_ASSIGN(std::string upload_id,
             s3_create_multipart_upload(s3, url.bucket, url.key, detect_media_type(target)));

  auto upload = [&]() -> Result<void> {
    std::vector<CompletedPart> parts;
    for (std::int32_t number = 1;; ++number) {
      if (options.cancel != nullptr && options.cancel->load()) return cancelled_error();
      auto filled = fill_buffer(reader, buffer);
      if (!filled && filled.error().kind() == ErrorKind::Cancelled) return std::unexpected(filled.error());
      if (!filled)
        return query_error(fmt::format("s3 put {}/{}: {}", url.bucket, url.key, filled.error().display()));
      if (*filled == 0 && number > 1) break;
      TRY_ASSIGN(std::string etag, s3_upload_part(s3, url.bucket, url.key, upload_id, number,
                                                  std::string_view(buffer.data(), *filled)));
      parts.push_back(CompletedPart{number, std::move(etag)});
      if (*filled < buffer.size()) break;
    }
    TRY(s3_complete_multipart_upload(s3, url.bucket, url.key, upload_id, parts));
    return {};
  };
  if (auto done = upload(); !done) {
    auto left = s3_abandon_multipart_upload(s3, url.bucket, url.key, upload_id);
    if (!left) return std::unexpected(std::move(done).error());
    return query_error(fmt::format("{}. {}", done.error().display(), *left));
  }
  return finish_hashing_reader(reader);
}

Result<ArtifactCopyResult> copy_to_local(const ArtifactCopyOptions& options, HashingReader& reader,
                                         std::string_view target) {
  const fs::path path{std::string(target)};
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return query_error(fmt::format("creating {}: {}", parent.string(), ec.message()));
  }
  auto partial = PartialFile::create(path);
  if (!partial) return query_error(fmt::format("creating {}: {}", target, partial.error().message()));
  UniqueFd fd(::open(partial->path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return query_error(fmt::format("creating {}: {}", partial->path().string(), std::strerror(errno)));
  std::vector<char> buffer(8192);
  while (true) {
    if (options.cancel != nullptr && options.cancel->load()) return cancelled_error();
    auto n = reader.read(buffer);
    if (!n && n.error().kind() == ErrorKind::Cancelled) return std::unexpected(n.error());
    if (!n) return query_error(fmt::format("writing {}: {}", target, n.error().display()));
    if (*n == 0) break;
    if (auto written = write_all_fd(fd.get(), std::string_view(buffer.data(), *n)); !written)
      return query_error(fmt::format("writing {}: {}", target, written.error()));
  }
  if (fd.close() != 0) return query_error(fmt::format("writing {}: {}", target, std::strerror(errno)));
  std::error_code ec;
  fs::rename(partial->path(), path, ec);
  if (ec) return query_error(fmt::format("placing {}: {}", target, ec.message()));
  partial->discard();  // renamed: nothing left under the partial name
  return finish_hashing_reader(reader);
}

// True when source and target are one object: the same bucket and key, or one local file.
bool same_artifact(const ArtifactAccess& access, std::string_view source, std::string_view target) {
  if (is_s3_uri(source) && is_s3_uri(target)) {
    auto a = parse_s3_url(source);
    auto b = parse_s3_url(target);
    return a && b && a->bucket == b->bucket && a->key == b->key;
  }
  (void)access;
  const bool source_local = !is_s3_uri(source) && !source.starts_with("http://") &&
                            !source.starts_with("https://") && !source.starts_with("sftp://");
  if (!source_local || is_s3_uri(target)) return false;
  std::error_code ec;
  const fs::path a{std::string(source)}, b{std::string(target)};
  if (fs::equivalent(a, b, ec) && !ec) return true;
  ec.clear();
  const fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

}  // namespace

ArtifactSource::ArtifactSource(Kind kind, std::unique_ptr<ByteReader> body)
    : kind_(kind), body_(std::move(body)) {}
ArtifactSource::ArtifactSource(ArtifactSource&&) noexcept = default;
ArtifactSource& ArtifactSource::operator=(ArtifactSource&&) noexcept = default;
ArtifactSource::~ArtifactSource() = default;

Result<std::size_t> ArtifactSource::read(std::span<char> buffer) {
  if (!body_) return 0;
  return body_->read(buffer);
}

Result<ArtifactSource> open_artifact_source(const ArtifactAccess& access, std::string_view uri,
                                            const fs::path& spool_folder,
                                            const std::atomic<bool>* cancel) {
  if (is_s3_uri(uri)) return open_s3(access, uri, cancel);
  if (uri.starts_with("http://") || uri.starts_with("https://")) return open_http(access, uri, cancel);
  if (uri.starts_with("sftp://")) return open_sftp_spooled(access, uri, spool_folder, cancel);
  return open_local(access, uri);
}

Result<void> judge_local_artifact(const ArtifactAccess& access, std::string_view path) {
  if (!access.local_read_fence) return {};
  if (auto refused = access.local_read_fence(path)) return config_error(std::move(*refused));
  return {};
}

ArtifactCopyResult finish_hashing_reader(const HashingReader& reader) {
  return ArtifactCopyResult{reader.hex_digest(), reader.total()};
}

Result<ArtifactCopyResult> copy_artifact(const ArtifactCopyOptions& options,
                                         std::string_view source, std::string_view target) {
  if (same_artifact(options.access, source, target))
    return query_error(fmt::format(
        "artifact.copy: {} and {} are the same file; a copy onto itself would destroy it", source,
        target));
  TRY_ASSIGN(ArtifactSource opened, open_artifact_source(options.access, source, options.spool_folder, options.cancel));
  HashingReader reader(opened);
  if (is_s3_uri(target)) return copy_to_s3(options, reader, target);
  return copy_to_local(options, reader, target);
}

std::string safe_join_target(std::string_view destination, std::string_view name) {
  while (!destination.empty() && destination.back() == '/') destination.remove_suffix(1);
  std::string joined;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    while (!piece.empty() && piece.back() == ':') piece.remove_suffix(1);
    if (!piece.empty() && piece != "." && piece != "..") {
      if (!joined.empty()) joined += '/';
      joined += piece;
    }
    start = end + 1;
  }
  return fmt::format("{}/{}", destination, joined);
}

// ----- SFTP streams -----

SftpReadStream::SftpReadStream(std::unique_ptr<PushedStream> stream) : stream_(std::move(stream)) {}
SftpReadStream::~SftpReadStream() = default;

Result<std::unique_ptr<SftpReadStream>> open_sftp_read_stream(const ArtifactAccess& access,
                                                              std::string_view uri) {
  TRY_ASSIGN(SftpUrl url, parse_sftp_url(uri));
  const SftpCredentials credentials = sftp_credentials(access);
  const std::string user = sftp_user(access, url);
  TRY_ASSIGN(std::unique_ptr<PushedStream> stream,
             PushedStream::start([url, credentials, user](const PushedStream::Sink& sink) -> Result<void> {
               auto done = sftp_connect_session(
                   url.path, credentials, url.host, url.port, user,
                   [&](const std::string& path, SftpSession& session) {
                     return sftp_read_file_chunks(path, session, sink);
                   });
               if (!done) return query_error(fmt::format("changed/sftp: {}", done.error()));
               return {};
             }));
  return std::make_unique<SftpReadStream>(std::move(stream));
}

std::expected<std::size_t, std::string> sftp_blocking_read(SftpReadStream& file,
                                                           std::span<char> buffer) {
  auto n = file.stream().read(buffer);
  if (!n) return std::unexpected(n.error().message());
  return *n;
}

ByteReader& sftp_stream_reader(SftpReadStream& file) { return file.stream(); }

}  // namespace sorbel
