#include "engine/connectors/files/archive/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/connectors/files/archive/extract.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kZipCopyChunk = 256 * 1024;

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string why = zip_error_strerror(&error);
  zip_error_fini(&error);
  return why;
}

std::string zip_errno_text(int err) {
  return err == ELOOP ? std::string("a symbolic link stands there; it is not followed") : std::strerror(err);
}

}  // namespace

struct ZipReader::Impl {
  struct Closer {
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  std::unique_ptr<zip_t, Closer> archive;
};

struct ZipReader::Member::Impl {
  struct Closer {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
  };
  std::unique_ptr<zip_file_t, Closer> file;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

ZipReader::Member::Member(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::Member::Member(Member&&) noexcept = default;
ZipReader::Member& ZipReader::Member::operator=(Member&&) noexcept = default;
ZipReader::Member::~Member() = default;

std::expected<ZipReader, ZipOpenFailure> ZipReader::open_file(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    return std::unexpected(ZipOpenFailure{
        zip_code_text(code), code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ});
  }
  auto impl = std::make_unique<Impl>();
  impl->archive.reset(archive);
  return ZipReader(std::move(impl));
}

std::expected<ZipReader, ZipOpenFailure> ZipReader::open_memory(std::string_view bytes) {
  // libzip reads zero bytes as an archive with no entries; a payload of nothing is no archive.
  if (bytes.empty()) return std::unexpected(ZipOpenFailure{zip_code_text(ZIP_ER_NOZIP), false});
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(ZipOpenFailure{std::move(why), true});
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return std::unexpected(ZipOpenFailure{std::move(why), false});
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->archive.reset(archive);
  return ZipReader(std::move(impl));
}

std::uint64_t ZipReader::entry_count() const {
  zip_int64_t count = zip_get_num_entries(impl_->archive.get(), 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::expected<ZipEntryInfo, std::string> ZipReader::entry(std::uint64_t index) const {
  zip_t* archive = impl_->archive.get();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
    return std::unexpected(std::string(zip_strerror(archive)));
  }
  ZipEntryInfo info;
  info.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = st.comp_size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
    info.regular = type == 0 || type == S_IFREG;
  }
  return info;
}

std::expected<ZipReader::Member, std::string> ZipReader::open(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(impl_->archive.get(), index, 0);
  if (file == nullptr) return std::unexpected(std::string(zip_strerror(impl_->archive.get())));
  auto impl = std::make_unique<Member::Impl>();
  impl->file.reset(file);
  return Member(std::move(impl));
}

std::expected<std::size_t, std::string> ZipReader::Member::read(char* buffer, std::size_t capacity) {
  zip_int64_t n = zip_fread(impl_->file.get(), buffer, capacity);
  if (n < 0) return std::unexpected(std::string(zip_file_strerror(impl_->file.get())));
  return static_cast<std::size_t>(n);
}

std::expected<UniqueFd, FolderFailure> open_member_folder(const std::string& root,
                                                          const std::vector<std::string>& pieces) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(FolderFailure{root, ec.message()});
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(FolderFailure{root, zip_errno_text(errno)});
  std::string walked = root;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    walked += "/" + pieces[i];
    if (::mkdirat(dir.get(), pieces[i].c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(FolderFailure{walked, zip_errno_text(errno)});
    }
    UniqueFd next(::openat(dir.get(), pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      // O_DIRECTORY answers a link with ENOTDIR before O_NOFOLLOW can answer ELOOP.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), pieces[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      return std::unexpected(FolderFailure{walked, zip_errno_text(err)});
    }
    dir = std::move(next);
  }
  return dir;
}

std::expected<std::vector<std::string>, std::string> safe_zip_entry_pieces(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Before any piece is looked at: "C:/x", "a:b" and "//server/share" all name another root.
  if (slashed.starts_with('/') || slashed.find(':') != std::string::npos) {
    return std::unexpected(fmt::format("unsafe zip entry (absolute path): {}", name));
  }
  std::size_t start = 0;
  while (start <= slashed.size()) {
    std::size_t end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    if (std::string_view(slashed).substr(start, end - start) == "..") {
      return std::unexpected(fmt::format("unsafe zip entry (parent traversal): {}", name));
    }
    start = end + 1;
  }
  // With no ":" and no ".." left, the archive stage's safe split keeps exactly the named pieces.
  return member_path_pieces(slashed);
}

std::expected<void, std::string> extract_zip_safely(std::string_view payload, const fs::path& destination,
                                                    const ZipExtractLimits& limits) {
  auto reader = ZipReader::open_memory(payload);
  if (!reader) return std::unexpected(fmt::format("open zip: {}", reader.error().text));
  std::string root = destination.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::uint64_t bytes_left = limits.max_total_bytes;
  std::vector<char> buffer(kZipCopyChunk);
  const std::uint64_t count = reader->entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    auto member = reader->open(index);
    if (!member) return std::unexpected(fmt::format("zip entry {}: {}", index, member.error()));
    auto info = reader->entry(index);
    if (!info) return std::unexpected(fmt::format("zip entry {}: {}", index, info.error()));
    const std::string& name = info->name;
    auto pieces = safe_zip_entry_pieces(name);
    if (!pieces) return std::unexpected(pieces.error());
    if (index >= limits.max_entries) {
      return std::unexpected(fmt::format(
          "zip entry {}: the archive holds more than {} entries, more than an artifact is allowed; it is "
          "refused as damaged or hostile",
          index, limits.max_entries));
    }
    if (info->size && *info->size >= kZipEntryByteLimit) {
      return std::unexpected(fmt::format("zip entry {}: {} is 4 GiB or larger ({} bytes), which an artifact cannot hold",
                                         index, name, *info->size));
    }
    const bool folder_entry = name.ends_with('/') || name.ends_with('\\');
    if (pieces->empty()) {
      if (folder_entry) continue;  // "./" and the like: the destination itself
      return std::unexpected(fmt::format("write {}: the entry {} names no file", root, name));
    }
    // A folder entry makes its folder: the walk creates every piece but the last, so one more
    // is added for it.
    std::vector<std::string> walk = *pieces;
    if (folder_entry) walk.emplace_back();
    auto dir = open_member_folder(root, walk);
    if (!dir) return std::unexpected(fmt::format("mkdir {}: {}", dir.error().folder, dir.error().reason));
    if (folder_entry) continue;
    std::string target = root;
    for (const std::string& piece : *pieces) target += "/" + piece;
    const std::string& leaf = pieces->back();
    UniqueFd out(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) return std::unexpected(fmt::format("write {}: {}", target, zip_errno_text(errno)));
    std::uint64_t entry_bytes = 0;
    for (;;) {
      auto n = member->read(buffer.data(), buffer.size());
      if (!n) return std::unexpected(fmt::format("read entry {}: {}", name, n.error()));
      if (*n == 0) break;
      entry_bytes += *n;
      // Counted on what is inflated: a header may claim less than the entry holds.
      if (entry_bytes >= kZipEntryByteLimit) {
        return std::unexpected(fmt::format("read entry {}: it inflates to 4 GiB or more, which an artifact cannot hold",
                                           name));
      }
      if (*n > bytes_left) {
        return std::unexpected(fmt::format(
            "read entry {}: the archive inflates past {} bytes, more than an artifact is allowed; it is refused as "
            "damaged or hostile",
            name, limits.max_total_bytes));
      }
      bytes_left -= *n;
      std::size_t done = 0;
      while (done < *n) {
        ssize_t w = ::write(out.get(), buffer.data() + done, *n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(fmt::format("write {}: {}", target, zip_errno_text(errno)));
        }
        done += static_cast<std::size_t>(w);
      }
    }
    if (out.close() != 0) return std::unexpected(fmt::format("write {}: {}", target, zip_errno_text(errno)));
  }
  return {};
}

}  // namespace sorbel
