/*
 * Runs one copy, move, delete or archive of a single file, as a settings record describes it, and
 * reports the result as one line of text. run_ctl_file turns the record into a struct,
 * perform_file_operation checks both paths and picks the operation, and run_file_operation decides
 * whether a failure becomes an error or a success text. Whatever writes a new file goes through
 * FileBeside in a fixed order: create, write, set the mode, place. The mode has to come before
 * place, because place closes the descriptor. The helpers hand failures up as text in
 * std::expected.
 */
#include "engine/connectors/files/file_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "engine/base/unique_fd.h"
#include "engine/connectors/files/file_placing.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A failed operation: its text, before the step decides what failOnError makes of it.
using FileOpResult = std::expected<std::string, std::string>;

std::unexpected<std::string> file_op_failed(std::string text) { return std::unexpected(std::move(text)); }

// stat follows symbolic links, so the comparison of device and inode made later concerns the files
// the names lead to, not the links.
std::optional<struct stat> file_stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Creates the destination's missing parent folders.
std::expected<void, std::string> create_destination_parent(const std::string& destination) {
  fs::path parent = fs::path(destination).parent_path();
  // A bare name such as out.csv has no parent part; it lands in the current folder and there is
  // nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  // A parent that exists but is no folder passes here too; the later creation of the file inside
  // it then fails and reports the reason.
  if (fs::exists(parent, ec)) return {};
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", parent.string(), ec.message()));
  return {};
}

// Opens the source for reading; a folder is refused here rather than read as nothing.
std::expected<UniqueFd, std::string> open_copy_source(const std::string& source, struct stat& st) {
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_text(errno));
  // The open descriptor is examined, not the path, so size and mode belong to the very file that
  // is read even if the name changes hands meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  // Opening a folder read-only succeeds on Linux, so the refusal has to be made explicitly.
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  return fd;
}

// The platform's file copy: the content and the permission bits, written beside the destination
// and renamed onto it. Returns the bytes copied, or the failure's text naming the side at fault:
// "copy {source}: {why}" for the source, "copy to {destination}: {why}" for the destination and
// "copy {source} to {destination}: {why}" when the transfer between them failed.
std::expected<std::uint64_t, std::string> copy_into_place(const std::string& source,
                                                          const std::string& destination,
                                                          bool replace) {
  auto at_destination = [&](const std::string& why) {
    return std::unexpected(fmt::format("copy to {}: {}", destination, why));
  };
  struct stat st {};
  // The source is opened before anything is created, so an unreadable source leaves no trace
  // beside the destination.
  auto in = open_copy_source(source, st);
  if (!in) return std::unexpected(fmt::format("copy {}: {}", source, in.error()));
  auto out = FileBeside::create(destination);
  if (!out) return at_destination(out.error());
  auto copied = copy_fd_contents(in->get(), out->fd());
  if (!copied) return std::unexpected(fmt::format("copy {} to {}: {}", source, destination, copied.error()));
  // The mask drops the file type bits: a regular file's 0100644 becomes 0644. It happens before
  // the rename, so the destination never shows up with the partial file's private 0600.
  if (auto m = out->set_mode(st.st_mode & 07777); !m) return at_destination(m.error());
  if (auto p = out->place(destination, replace); !p) return at_destination(p.error());
  return *copied;
}

// zip_discard drops an archive without writing it, which is what every early return below needs.
struct ZipWriterCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipBufferCloser {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// The text is copied first because the string belongs to the error, which zip_error_fini clears.
// Use it once per error.
std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// One-entry zip archive of `content`, built in memory: Deflate at the default level, modified
// 1980-01-01 00:00:00 (the DOS minimum), no ZIP64 records.
FileOpResult zip_one_entry(const std::string& entry_name, const std::string& content) {
  // 4294967295 bytes still pass; one more is refused before any zip call is made.
  if (content.size() > std::numeric_limits<std::uint32_t>::max()) {
    return file_op_failed("zip write: the file is larger than 4 GiB, which a zip entry without ZIP64 "
                  "records cannot hold");
  }
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipBufferCloser> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return file_op_failed(fmt::format("zip entry: {}", zip_error_text(&error)));
  zip_source_keep(buffer.get());  // the archive's close must leave the written bytes to us
  // Declared after the buffer, so it is destroyed first: a discarded archive gives up its own
  // reference, then the buffer's owner gives up the last one.
  std::unique_ptr<zip_t, ZipWriterCloser> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer.get());  // drop the reference the failed open did not take
    return file_op_failed(fmt::format("zip entry: {}", zip_error_text(&error)));
  }
  // The final 0 means libzip neither copies nor frees the content. It is read during zip_close, so
  // the string has to stay alive and unchanged until then.
  zip_source_t* data = zip_source_buffer(archive.get(), content.data(), content.size(), 0);
  if (data == nullptr) return file_op_failed(fmt::format("zip write: {}", zip_strerror(archive.get())));
  zip_int64_t index = zip_file_add(archive.get(), entry_name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // zip_file_add takes over the data source on success alone; after a failure it is still ours
    // to free.
    zip_source_free(data);
    return file_op_failed(fmt::format("zip entry: {}", zip_strerror(archive.get())));
  }
  auto entry = static_cast<zip_uint64_t>(index);
  // A DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day in the low
  // bits. Year 0, month 1, day 1 gives 32 + 1 = 33.
  constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
  if (zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive.get(), entry, 0, kDosDate1980, 0) != 0) {
    return file_op_failed(fmt::format("zip entry: {}", zip_strerror(archive.get())));
  }
  // The content is compressed and written here. After a failure the archive still exists, so its
  // error text can be read and the owner discards it.
  if (zip_close(archive.get()) != 0) {
    return file_op_failed(fmt::format("zip finish: {}", zip_strerror(archive.get())));
  }
  archive.release();  // zip_close freed it

  // The finished archive now sits in the kept buffer, which is opened again like a file and read
  // back in one call.
  zip_source_t* src = buffer.get();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) {
    return file_op_failed(fmt::format("zip finish: {}", zip_error_strerror(zip_source_error(src))));
  }
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  zip_int64_t got = zip_source_read(src, bytes.data(), bytes.size());
  zip_source_close(src);
  // A short read counts as a failure too; otherwise the tail of the string would stay zero bytes
  // and pass for archive content.
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    return file_op_failed(fmt::format("zip finish: {}", zip_error_strerror(zip_source_error(src))));
  }
  return bytes;
}

// The entry name: the source's last path component, "file" when it has none.
std::string archive_entry_name(const std::string& source) {
  std::string name = fs::path(source).filename().string();
  // A path ending in a slash has an empty last component, and the dot names would be folder
  // references inside an archive.
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

std::expected<std::string, std::string> read_whole_source(const std::string& source) {
  struct stat st {};
  auto fd = open_copy_source(source, st);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  // The size is just a hint that saves reallocations. The loop reads until end of file, so a file
  // that grows or shrinks meanwhile is taken as found.
  content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

FileOpResult do_archive(const FileOperationSettings& s, bool blocked) {
  // The cheap refusal comes first, and the partial file is created after the source has been read
  // and packed, so failures up to that point leave no partial file.
  if (blocked) return file_op_failed(fmt::format("destination exists: {}", s.destination));
  if (auto p = create_destination_parent(s.destination); !p) return file_op_failed(p.error());
  auto content = read_whole_source(s.source);
  if (!content) return file_op_failed(fmt::format("read {}: {}", s.source, content.error()));
  auto zipped = zip_one_entry(archive_entry_name(s.source), *content);
  if (!zipped) return zipped;
  auto out = FileBeside::create(s.destination);
  if (!out) return file_op_failed(fmt::format("create {}: {}", s.destination, out.error()));
  if (auto w = out->write_all(*zipped); !w)
    return file_op_failed(fmt::format("zip write {}: {}", s.destination, w.error()));
  // A new archive gets the permissions any file the user creates would get.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The partial file starts as 0600 and fchmod ignores the umask, so it is applied by hand: a
  // umask of 022 gives 0644.
  if (auto m = out->set_mode(0666 & ~mask); !m)
    return file_op_failed(fmt::format("zip finish {}: {}", s.destination, m.error()));
  if (auto placed = out->place(s.destination, s.overwrite); !placed) {
    return file_op_failed(fmt::format("zip finish {}: {}", s.destination, placed.error()));
  }
  // The count is the size of the source's content, not of the archive.
  return fmt::format("archived {} bytes to {}", content->size(), s.destination);
}

FileOpResult do_copy_or_move(const FileOperationSettings& s, bool blocked) {
  if (blocked) return file_op_failed(fmt::format("destination exists: {}", s.destination));
  if (auto p = create_destination_parent(s.destination); !p) return file_op_failed(p.error());
  if (s.op == "move") {
    // Without overwrite the kernel refuses a taken name within the rename itself, which covers a
    // destination that appeared after the blocked check.
    int rc = s.overwrite ? ::rename(s.source.c_str(), s.destination.c_str())
                         : ::renameat2(AT_FDCWD, s.source.c_str(), AT_FDCWD, s.destination.c_str(),
                                       RENAME_NOREPLACE);
    if (rc == 0) return fmt::format("moved to {}", s.destination);
    // Any failed rename (another volume is the usual reason) falls back to copy and delete.
    auto copied = copy_into_place(s.source, s.destination, s.overwrite);
    if (!copied) return file_op_failed(copied.error());
    // The source goes after the copy is in place. If removing it fails, both files exist and the
    // step reports a failure.
    if (::unlink(s.source.c_str()) != 0) {
      return file_op_failed(fmt::format("remove {}: {}", s.source, errno_text(errno)));
    }
    return fmt::format("moved to {} (across volumes)", s.destination);
  }
  auto copied = copy_into_place(s.source, s.destination, s.overwrite);
  if (!copied) return file_op_failed(copied.error());
  return fmt::format("copied {} bytes to {}", *copied, s.destination);
}

FileOpResult perform_file_operation(const FileOperationSettings& s) {
  std::optional<struct stat> source = file_stat_of(s.source);
  if (s.op == "delete") {
    // A missing source is a success here, so running the same delete twice does not fail.
    if (!source) return fmt::format("nothing to delete at {}", s.source);
    if (::unlink(s.source.c_str()) != 0) {
      return file_op_failed(fmt::format("delete {}: {}", s.source, errno_text(errno)));
    }
    return fmt::format("deleted {}", s.source);
  }
  if (!source) return file_op_failed(fmt::format("source does not exist: {}", s.source));
  // These destination checks run before the blocked test, so their more precise messages win over
  // "destination exists".
  std::optional<struct stat> destination = file_stat_of(s.destination);
  // Replacing the destination would destroy the source itself when both name one file.
  if (destination && destination->st_dev == source->st_dev && destination->st_ino == source->st_ino) {
    return file_op_failed(fmt::format("source and destination are the same file: {}", s.destination));
  }
  // A file cannot be written over a folder; the fault is the destination, so the message names
  // it (the rename would only report the source).
  if (destination && S_ISDIR(destination->st_mode) && !S_ISDIR(source->st_mode)) {
    return file_op_failed(fmt::format(
        "destination {} is a folder; name the file to write, for example {}", s.destination,
        (fs::path(s.destination) / fs::path(s.source).filename()).string()));
  }
  bool blocked = destination.has_value() && !s.overwrite;
  if (s.op == "archive") return do_archive(s, blocked);
  if (s.op == "copy" || s.op == "move") return do_copy_or_move(s, blocked);
  // Dumping the text as JSON puts it in quotes and escapes control characters, so an empty or odd
  // op stays visible in the message.
  return file_op_failed(fmt::format("unknown op {}", Json(s.op).dump()));
}

}  // namespace

FileOperationSettings file_operation_settings(const Json& settings) {
  FileOperationSettings s;
  // A value of the wrong type counts as missing: "overwrite": "no" is a string, so the flag takes
  // its fallback, true.
  auto text = [&](const char* key, std::string fallback) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  auto flag = [&](const char* key, bool fallback) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  // Settings that are no object return the struct's own initial values, where op is empty rather
  // than "copy".
  if (!settings.is_object()) return s;
  s.op = text("op", "copy");
  s.source = text("source", "");
  s.destination = text("destination", "");
  s.overwrite = flag("overwrite", true);
  s.failOnError = flag("failOnError", false);
  return s;
}

Result<std::string> run_file_operation(const FileOperationSettings& settings) {
  FileOpResult outcome = perform_file_operation(settings);
  if (outcome) return std::move(*outcome);
  if (settings.failOnError) return query_error(fmt::format("ctl.file: {}", outcome.error()));
  // The failure travels on as an ordinary success text, so the caller sees a result and the reason
  // is still readable.
  return fmt::format("ctl.file: {} (continuing, failOnError is off)", outcome.error());
}

Result<std::string> run_ctl_file(const NativeCall& call) {
  return run_file_operation(file_operation_settings(call.settings.get()));
}

}  // namespace sorbel
