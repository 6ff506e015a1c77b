#include "engine/connectors/files/archive/extract.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/connectors/files/archive/archive_bridge/archive_bridge.h"
#include "engine/connectors/files/file_placing.h"
#include "engine/connectors/files/archive/zip_extract.h"
#include "engine/connectors/remote/artifact/fetch.h"
#include "engine/connectors/remote/artifact/source.h"
#include "engine/connectors/remote/media_type.h"
#include "engine/context/s3/client.h"
#include "engine/context/s3/objects.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kArchiveCopyChunk = 256 * 1024;

enum class ArchiveKind { TarGz, Zip, Tar, Gz, None };

ArchiveKind archive_kind(std::string_view uri) {
  std::string lower = ascii_lower(uri);
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return ArchiveKind::TarGz;
  if (lower.ends_with(".zip")) return ArchiveKind::Zip;
  if (lower.ends_with(".tar")) return ArchiveKind::Tar;
  if (lower.ends_with(".gz")) return ArchiveKind::Gz;
  return ArchiveKind::None;
}

bool stop_requested(const ArchiveExtractSettings& s) { return s.cancel != nullptr && s.cancel->load(); }

bool is_s3_uri(std::string_view uri) { return uri.starts_with("s3://") || uri.starts_with("s3a://"); }

// ----- the member stream: expansion allowance, SHA-256 and byte count -----

class MemberHasher {
 public:
  MemberHasher(ArchiveByteReader inner, std::uint64_t& allowance)
      : inner_(std::move(inner)), allowance_(allowance), sha_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
  }
  // Reads at most what the archive's allowance still permits; 0 once it is used up.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t capacity) {
    if (allowance_ == 0) return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, allowance_));
    auto n = inner_(buffer, want);
    if (!n) return n;
    allowance_ -= *n;
    bytes_ += *n;
    EVP_DigestUpdate(sha_.get(), buffer, *n);
    return n;
  }
  bool allowance_used_up() const { return allowance_ == 0; }
  std::uint64_t bytes() const { return bytes_; }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha_.get(), digest, &length);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  ArchiveByteReader inner_;
  std::uint64_t& allowance_;
  struct ShaFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, ShaFree> sha_;
  std::uint64_t bytes_ = 0;
};

EngineError expansion_error(const ArchiveExtractSettings& s, std::string_view uri) {
  return EngineError::query(fmt::format(
      "archive: {} expands past the {} GB limit for one archive. An archive from an external "
      "publisher is untrusted input, so this refuses rather than filling the volume; raise the "
      "limit if the data really is that big.",
      uri, s.max_uncompressed_bytes >> 30));
}

// The expansion limit is the archive's; the member it stopped at is named after it.
EngineError expansion_error_at(const ArchiveExtractSettings& s, std::string_view uri, std::uint64_t index,
                               std::string_view name) {
  return EngineError::query(fmt::format("{} The limit was reached at member {} {}.", expansion_error(s, uri).message(),
                                        index, Json(std::string(name)).dump()));
}

// `error` with the archive and the member in front of its text, keeping its kind; a stop is
// passed on unchanged.
EngineError member_error(std::string_view uri, std::uint64_t index, std::string_view name, const EngineError& error) {
  std::string text = fmt::format("archive: {} member {} {}: {}", uri, index, Json(std::string(name)).dump(),
                                 error.message());
  switch (error.kind()) {
    case ErrorKind::Config: return EngineError::config(std::move(text));
    case ErrorKind::Unsupported: return EngineError::unsupported(std::move(text));
    case ErrorKind::Query: return EngineError::query(std::move(text));
    case ErrorKind::Cancelled: return error;
    case ErrorKind::Other: return EngineError::other(std::move(text));
  }
  return error;
}

// ----- opening archive bytes -----

// The archive as a stream: s3://, http(s)://, sftp:// (spooled into the run's folder) or a
// local path, all through the shared artifact opener.
Result<ArchiveByteReader> open_archive_stream(const ArchiveExtractSettings& s,
                                              const RemoteAccessOptions& access, const std::string& uri) {
  TRY_ASSIGN(ArtifactSource source, open_artifact_source(access, uri, s.spool_folder));
  auto shared = std::make_shared<ArtifactSource>(std::move(source));
  return ArchiveByteReader([shared](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    auto n = shared->read(std::span<char>(buffer, capacity));
    if (!n) return std::unexpected(n.error().message());
    return *n;
  });
}

// ----- gzip members (RFC 1952), concatenated members read to the end -----

class GzipReader {
 public:
  explicit GzipReader(ArchiveByteReader inner) : inner_(std::move(inner)), in_(kArchiveCopyChunk) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
  }
  ~GzipReader() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  std::expected<std::size_t, std::string> read(char* out, std::size_t capacity) {
    if (!ok_) return std::unexpected(std::string("gzip: cannot start the decoder"));
    if (done_ || capacity == 0) return 0;
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, 1u << 30));
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0) {
        auto n = inner_(in_.data(), in_.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          if (!member_open_) {  // ended between members
            done_ = true;
            break;
          }
          return std::unexpected(std::string("gzip: unexpected end of file"));
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(*n);
      }
      member_open_ = true;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_open_ = false;
        inflateReset(&zs_);
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "corrupt data"));
      }
    }
    return capacity - zs_.avail_out;
  }

 private:
  ArchiveByteReader inner_;
  std::vector<char> in_;
  z_stream zs_{};
  bool ok_ = false;
  bool member_open_ = false;
  bool done_ = false;
};

ArchiveByteReader gzip_member_reader(ArchiveByteReader inner) {
  auto gz = std::make_shared<GzipReader>(std::move(inner));
  return [gz](char* b, std::size_t n) { return gz->read(b, n); };
}

// ----- where members land -----

struct MemberTargetState {
  bool present = false;
  std::optional<std::int64_t> size;
};

Result<MemberTargetState> destination_state(const ArchiveExtractSettings& s, const RemoteAccessOptions& access,
                                           const std::string& target) {
  if (is_s3_uri(target)) {
    if (!access.s3) return MemberTargetState{};
    TRY_ASSIGN(S3Url url, parse_s3_url(target));
    TRY_ASSIGN(auto info, s3_head_object(*access.s3, url.bucket, url.key));
    if (!info) return MemberTargetState{};
    return MemberTargetState{true, static_cast<std::int64_t>(info->size)};
  }
  (void)s;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return MemberTargetState{};
  return MemberTargetState{true, static_cast<std::int64_t>(st.st_size)};
}

// The SHA-256 of what is at `target` now: an S3 object read through the artifact opener, a
// local file opened without following a symbolic link in its place.
Result<std::string> destination_sha256(const ArchiveExtractSettings& s, const RemoteAccessOptions& access,
                                       const std::string& target) {
  ArchiveByteReader reader;
  if (is_s3_uri(target)) {
    TRY_ASSIGN(reader, open_archive_stream(s, access, target));
  } else {
    auto fd = std::make_shared<UniqueFd>(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd->valid()) {
      const int err = errno;
      return query_error(fmt::format("reading {} to compare it: {}", target,
                                     err == ELOOP ? "a symbolic link stands there; it is not followed"
                                                  : errno_text(err)));
    }
    reader = [fd](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
      for (;;) {
        const ssize_t n = ::read(fd->get(), buffer, capacity);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno_text(errno));
      }
    };
  }
  std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  MemberHasher hasher(std::move(reader), unlimited);
  std::vector<char> buffer(kArchiveCopyChunk);
  for (;;) {
    if (stop_requested(s)) return cancelled_error();
    auto n = hasher.read(buffer.data(), buffer.size());
    if (!n) return query_error(fmt::format("reading {} to compare it: {}", target, n.error()));
    if (*n == 0) break;
  }
  return hasher.finish();
}

// The partial file's name: the target's extension kept, "tmp" when it has none.
std::string member_partial_name(const std::string& leaf) {
  auto dot = leaf.rfind('.');
  bool has_extension = dot != std::string::npos && dot != 0;
  return leaf + (has_extension ? "" : ".tmp") + ".sorbel-partial";
}

Result<void> land_local(const ArchiveExtractSettings& s, const std::vector<std::string>& pieces,
                        const std::string& target, MemberHasher& in, std::string_view uri) {
  std::string root(s.destination);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto folder = open_member_folder(root, pieces);
  if (!folder) return query_error(fmt::format("creating {}: {}", folder.error().folder, folder.error().reason));
  UniqueFd dir = std::move(*folder);
  const std::string& leaf = pieces.back();
  const std::string partial = member_partial_name(leaf);
  const std::string partial_path = fs::path(target).parent_path().string() + "/" + partial;
  // A leftover of an earlier run (or anything planted under the name) is removed, never opened.
  ::unlinkat(dir.get(), partial.c_str(), 0);
  UniqueFd out(::openat(dir.get(), partial.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return query_error(fmt::format("creating {}: {}", partial_path, errno_text(errno)));
  // Every way out but the rename removes the partial file: a failed read of the member, a full
  // disk, a cancel or the expansion limit leave nothing beside the members already placed.
  struct PartialRemover {
    int dir;
    const std::string& name;
    bool placed = false;
    ~PartialRemover() {
      if (!placed) ::unlinkat(dir, name.c_str(), 0);
    }
  } remover{dir.get(), partial};
  std::vector<char> buffer(kArchiveCopyChunk);
  for (;;) {
    if (stop_requested(s)) return cancelled_error();
    auto n = in.read(buffer.data(), buffer.size());
    if (!n) return query_error(fmt::format("writing {}: {}", target, n.error()));
    if (*n == 0) break;
    std::size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(out.get(), buffer.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return query_error(fmt::format("writing {}: {}", target, errno_text(errno)));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // A member cut short by the limit never reaches its name.
  if (in.allowance_used_up()) return std::unexpected(expansion_error(s, uri));
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(out.get(), 0666 & ~mask);
  if (out.close() != 0) return query_error(fmt::format("writing {}: {}", target, errno_text(errno)));
  if (::renameat(dir.get(), partial.c_str(), dir.get(), leaf.c_str()) != 0)
    return query_error(fmt::format("placing {}: {}", target, errno_text(errno)));
  remover.placed = true;
  return {};
}

Result<void> land_s3(const ArchiveExtractSettings& s, const RemoteAccessOptions& access,
                     const std::string& target, MemberHasher& in, std::string_view uri) {
  if (!access.s3) return config_error(fmt::format("writing to {} needs S3 credentials on the node", target));
  TRY_ASSIGN(S3Url url, parse_s3_url(target));
  TRY_ASSIGN(std::string upload,
             s3_create_multipart_upload(*access.s3, url.bucket, url.key, std::string(detect_media_type(target))));
  auto attempt = [&]() -> Result<void> {
    std::string buffer(static_cast<std::size_t>(s.part_size_bytes), '\0');
    std::vector<CompletedPart> parts;
    for (std::int32_t number = 1;; ++number) {
      std::size_t filled = 0;
      if (stop_requested(s)) return cancelled_error();
      while (filled < buffer.size()) {
        auto n = in.read(buffer.data() + filled, buffer.size() - filled);
        if (!n) return query_error(fmt::format("s3 put {}/{}: {}", url.bucket, url.key, n.error()));
        if (*n == 0) break;
        filled += *n;
      }
      if (filled == 0 && number > 1) break;
      if (in.allowance_used_up()) return std::unexpected(expansion_error(s, uri));
      TRY_ASSIGN(std::string etag, s3_upload_part(*access.s3, url.bucket, url.key, upload, number,
                                                  std::string_view(buffer.data(), filled)));
      parts.push_back(CompletedPart{number, std::move(etag)});
      if (filled < buffer.size()) break;
    }
    if (in.allowance_used_up()) return std::unexpected(expansion_error(s, uri));
    TRY(s3_complete_multipart_upload(*access.s3, url.bucket, url.key, upload, parts));
    return {};
  };
  Result<void> done = attempt();
  if (done) return {};
  auto left = s3_abandon_multipart_upload(*access.s3, url.bucket, url.key, upload);
  if (!left) return done;
  return query_error(fmt::format("{}. {}", done.error().display(), *left));
}

// ----- one member -----

struct ArchiveRun {
  const ArchiveExtractSettings& s;
  const RemoteAccessOptions& access;
  const ArchiveItem& item;
  std::vector<JsonValue>& rows;
  std::vector<ArtifactRef>& artifacts;
  std::uint64_t members_left;
  std::uint64_t bytes_left;
};

// Selection, limit, landing (or verifying) and the row; false when the member was passed over.
Result<void> take_member(ArchiveRun& run, const std::string& name, std::uint64_t index,
                         std::optional<std::int64_t> compressed, ArchiveByteReader data) {
  const ArchiveExtractSettings& s = run.s;
  if (stop_requested(s)) return cancelled_error();
  if (!member_selected(name, s)) return {};
  TRY(check_member_limit(run.members_left, run.item.uri, name));
  std::string relative = s.naming == "flat" ? member_file_name(name) : name;
  std::vector<std::string> pieces = member_path_pieces(relative);
  std::string target = member_destination(s.destination, relative);
  if (pieces.empty()) {
    return query_error(fmt::format(
        "archive: {} member {}: the name {} keeps no path inside the destination, so it is refused",
        run.item.uri, index, Json(name).dump()));
  }
  const std::string& uri = run.item.uri;
  auto in_member = [&](const EngineError& e) { return std::unexpected(member_error(uri, index, name, e)); };
  MemberHasher hasher(std::move(data), run.bytes_left);
  bool verify_only = false;
  std::optional<std::int64_t> existing_size;
  if (s.if_exists == "skip" || s.if_exists == "error") {
    auto state = destination_state(s, run.access, target);
    if (!state) return in_member(state.error());
    if (state->present && s.if_exists == "error") {
      return in_member(EngineError::config(fmt::format("{} already exists and ifExists is 'error'", target)));
    }
    verify_only = state->present;
    existing_size = state->size;
  }
  std::string sha;
  if (verify_only) {
    std::vector<char> buffer(kArchiveCopyChunk);
    for (;;) {
      if (stop_requested(s)) return cancelled_error();
      auto n = hasher.read(buffer.data(), buffer.size());
      if (!n) return in_member(EngineError::query(fmt::format("reading the member: {}", n.error())));
      if (*n == 0) break;
    }
    if (hasher.allowance_used_up()) return std::unexpected(expansion_error_at(s, uri, index, name));
    auto member_size = static_cast<std::int64_t>(hasher.bytes());
    if (!existing_size || *existing_size != member_size) {
      return in_member(EngineError::query(fmt::format(
          "{} already exists at {} bytes but this member is {}. 'skip' means the "
          "destination is already this member; it is not. Use ifExists 'replace' to overwrite it "
          "or 'error' to stop sooner.",
          target, existing_size.value_or(-1), member_size)));
    }
    sha = hasher.finish();
    // Equal sizes prove nothing: the row and the artifact record vouch for the bytes at the
    // target, so those bytes must be the member's.
    auto there = destination_sha256(s, run.access, target);
    if (!there) return in_member(there.error());
    if (*there != sha) {
      return in_member(EngineError::query(fmt::format(
          "{} already exists with the same size as this member but other content (SHA-256 {} there, {} in the "
          "archive). 'skip' means the destination is already this member; it is not. Use ifExists 'replace' to "
          "overwrite it or 'error' to stop sooner.",
          target, *there, sha)));
    }
  } else {
    Result<void> landed = is_s3_uri(target) ? land_s3(s, run.access, target, hasher, uri)
                                            : land_local(s, pieces, target, hasher, uri);
    if (!landed) {
      if (landed.error().kind() == ErrorKind::Cancelled) return landed;
      if (hasher.allowance_used_up()) return std::unexpected(expansion_error_at(s, uri, index, name));
      return in_member(landed.error());
    }
    sha = hasher.finish();
  }
  std::string media(detect_media_type(member_file_name(name)));
  Json row = Json::object();
  row["archive_uri"] = run.item.uri;
  row["member_name"] = name;
  row["member_index"] = index;
  row["uri"] = target;
  row["media_type"] = media;
  row["compressed_size"] = compressed ? Json(*compressed) : Json(nullptr);
  row["size_bytes"] = hasher.bytes();
  row["sha256"] = sha;
  run.rows.push_back(JsonValue(std::move(row)));
  run.artifacts.push_back(ArtifactRef{s.relation, "output", target, member_file_name(name), media,
                                      hasher.bytes(), sha, std::nullopt, std::nullopt});
  return {};
}

// ----- the three readers -----

Result<void> extract_zip(ArchiveRun& run) {
  const std::string& uri = run.item.uri;
  // The central directory sits at the end, so a remote ZIP is spooled first; the spool copy goes
  // when this call ends.
  TRY_ASSIGN(FetchedFile local, fetch_artifact_uri(run.access, uri, run.s.spool_folder));
  auto opened = ZipReader::open_file(local.path());
  if (!opened) {
    if (opened.error().unreadable) return query_error(fmt::format("archive: open {}: {}", uri, opened.error().text));
    return query_error(fmt::format("archive: {} is not a readable zip: {}", uri, opened.error().text));
  }
  auto zip = std::make_shared<ZipReader>(std::move(*opened));
  const std::uint64_t count = zip->entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    auto info = zip->entry(index);
    if (!info) return query_error(fmt::format("archive: {} member {}: {}", uri, index, info.error()));
    const std::string& name = info->name;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    // Links, folders, devices and pipes are never landed (a link would arrive as a file holding
    // the link's text), as in a TAR.
    if (!info->regular) continue;
    std::optional<std::int64_t> compressed;
    if (info->compressed_size) compressed = static_cast<std::int64_t>(*info->compressed_size);
    // The entry must open before anything is landed for it.
    auto member = zip->open(index);
    if (!member) return std::unexpected(member_error(uri, index, name, EngineError::query(member.error())));
    auto open_member = std::make_shared<ZipReader::Member>(std::move(*member));
    ArchiveByteReader reader = [zip, open_member](char* buffer, std::size_t capacity) {
      return open_member->read(buffer, capacity);
    };
    TRY(take_member(run, name, index, compressed, std::move(reader)));
  }
  return {};
}

std::string tar_member_name(const std::string& raw, std::uint64_t index) {
  if (!is_valid_utf8(raw)) return fmt::format("member-{}", index);
  std::string name = raw;
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

Result<void> extract_tar(ArchiveRun& run, bool gzip) {
  const std::string& uri = run.item.uri;
  TRY_ASSIGN(const ArchiveBridge* bridge, bridge_table<ArchiveBridge>("archive"));
  TRY_ASSIGN(ArchiveByteReader source, open_archive_stream(run.s, run.access, uri));
  if (gzip) source = gzip_member_reader(std::move(source));
  std::string error;
  ArchiveReadFn read = [source](char* buffer, std::size_t capacity, std::string& why) -> long long {
    auto n = source(buffer, capacity);
    if (!n) {
      why = n.error();
      return -1;
    }
    return static_cast<long long>(*n);
  };
  std::unique_ptr<void, void (*)(void*)> reader(bridge->tar_open(std::move(read), false, error),
                                                bridge->tar_close);
  if (!reader) return query_error(fmt::format("archive: {} member 0: {}", uri, error));
  for (std::uint64_t index = 0;; ++index) {
    ArchiveTarEntry entry;
    int rc = bridge->tar_next(reader.get(), entry, error);
    if (rc == 0) break;
    if (rc < 0) return query_error(fmt::format("archive: {} member {}: {}", uri, index, error));
    if (!entry.regular) continue;
    void* handle = reader.get();
    ArchiveByteReader data = [bridge, handle](char* buffer, std::size_t capacity)
        -> std::expected<std::size_t, std::string> {
      std::string why;
      long long n = bridge->tar_read(handle, buffer, capacity, why);
      if (n < 0) return std::unexpected(why);
      return static_cast<std::size_t>(n);
    };
    TRY(take_member(run, tar_member_name(entry.name, index), index, entry.size, std::move(data)));
  }
  return {};
}

Result<void> extract_single_gzip(ArchiveRun& run) {
  const std::string& uri = run.item.uri;
  std::string name = member_file_name(uri);
  while (name.ends_with(".gz")) name.resize(name.size() - 3);
  TRY_ASSIGN(ArchiveByteReader source, open_archive_stream(run.s, run.access, uri));
  return take_member(run, name, 0, std::nullopt, gzip_member_reader(std::move(source)));
}

}  // namespace

ArchiveExtractSettings archive_extract_settings(const Json& j) {
  ArchiveExtractSettings s;
  if (!j.is_object()) return s;
  auto text = [&](const Json& o, const char* key, std::string& out) {
    if (auto it = o.find(key); it != o.end() && it->is_string()) out = it->get<std::string>();
  };
  auto number = [&](const char* key, std::uint64_t& out) {
    if (auto it = j.find(key); it != j.end() && it->is_number_unsigned()) out = it->get<std::uint64_t>();
  };
  auto list = [&](const char* key, std::vector<std::string>& out) {
    if (auto it = j.find(key); it != j.end() && it->is_array())
      for (const Json& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
  };
  text(j, "node_id", s.relation);
  if (auto it = j.find("input"); it != j.end() && it->is_object()) {
    text(*it, "uri_column", s.uri_column);
    text(*it, "sha_column", s.sha_column);
    if (auto r = it->find("input_relation"); r != it->end() && r->is_string())
      s.input_relation = r->get<std::string>();
  }
  if (auto it = j.find("access"); it != j.end() && it->is_object()) s.access = JsonValue(*it);
  text(j, "destination", s.destination);
  text(j, "naming", s.naming);
  text(j, "if_exists", s.if_exists);
  list("include", s.include);
  list("exclude", s.exclude);
  text(j, "on_error", s.on_error);
  number("part_size_bytes", s.part_size_bytes);
  number("max_members", s.max_members);
  number("max_uncompressed_bytes", s.max_uncompressed_bytes);
  return s;
}

bool archive_glob_matches(std::string_view pattern, std::string_view name) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool member_selected(std::string_view name, const ArchiveExtractSettings& settings) {
  if (!settings.include.empty()) {
    bool any = false;
    for (const auto& pattern : settings.include) any = any || archive_glob_matches(pattern, name);
    if (!any) return false;
  }
  for (const auto& pattern : settings.exclude)
    if (archive_glob_matches(pattern, name)) return false;
  return true;
}

Result<void> check_member_limit(std::uint64_t& remaining, std::string_view uri, std::string_view name) {
  if (remaining == 0) {
    return config_error(fmt::format(
        "archive: {} holds more members than the limit allows (stopped at '{}'). Raise the member "
        "limit, or narrow the include filter.",
        uri, name));
  }
  --remaining;
  return {};
}

std::string member_file_name(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::vector<std::string> member_path_pieces(std::string_view relative) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string piece(relative.substr(start, end - start));
    while (!piece.empty() && piece.back() == ':') piece.pop_back();
    if (!piece.empty() && piece != "." && piece != "..") pieces.push_back(std::move(piece));
    start = end + 1;
  }
  return pieces;
}

std::string member_destination(std::string_view destination, std::string_view relative) {
  std::string out(destination);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += '/';
  bool first = true;
  for (const std::string& piece : member_path_pieces(relative)) {
    if (!first) out += '/';
    out += piece;
    first = false;
  }
  return out;
}

Result<void> extract_archive(const ArchiveExtractSettings& settings, const ArchiveItem& item,
                             std::vector<JsonValue>& rows, std::vector<ArtifactRef>& artifacts) {
  ArchiveKind kind = archive_kind(item.uri);
  if (kind == ArchiveKind::None) {
    return config_error(fmt::format(
        "archive: {} is not an archive this can open - expected .zip, .tar, .tar.gz, .tgz or .gz",
        item.uri));
  }
  RemoteAccessOptions access = remote_access_options(settings.access.get());
  access.local_read_fence = settings.local_read_fence;
  ArchiveRun run{settings, access, item, rows, artifacts, settings.max_members,
                 settings.max_uncompressed_bytes};
  switch (kind) {
    case ArchiveKind::Zip: return extract_zip(run);
    case ArchiveKind::Tar: return extract_tar(run, false);
    case ArchiveKind::TarGz: return extract_tar(run, true);
    case ArchiveKind::Gz: return extract_single_gzip(run);
    case ArchiveKind::None: break;
  }
  return {};
}

}  // namespace sorbel
