/*
 * Reads whole text files under a size cap, and replaces files by filling a temporary one and
 * renaming it over the target. The atomic writers and StagedFile::write share stage_file_at, which
 * creates, fills and closes the temporary and hands it over as a StagedFile; its place or
 * place_unsynced then gives it the target's name. Until then pending_ marks the temporary as the
 * object's to remove, and moving the object passes that duty on. replace_file_contents does the
 * same job in one call, with a temporary name its caller picks.
 */
#include "engine/base/files/file_text.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/durable_sync.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

std::expected<std::string, TextReadError> read_utf8_text_file(const fs::path& path,
                                                              std::size_t max_bytes) {
  auto fail = [](int err) { return std::unexpected(TextReadError{err, std::strerror(err)}); };
  // Opened without blocking: a named pipe in the file's place would otherwise hold the open
  // until some writer appears.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(errno);
  // The checks ask the open descriptor, not the path, so they judge the very file that is read
  // below. A folder opens without error for reading, so it has to be recognised here.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(TextReadError{EINVAL, "not a regular file"});
  // Read straight into the text, sized for the whole file at once (and a byte more, to see its
  // end without growing); a file that grows meanwhile is read on in steps.
  std::string text;
  // The cap applies before the extra byte: with max_bytes 100, a 500-byte file gets room for 101,
  // and a first read that fills it already proves the file too long. A file of exactly 100 bytes
  // passes, its end shown by a later read of 0.
  std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), max_bytes) + 1;
  while (true) {
    const std::size_t had = text.size();
    ssize_t n = 0;
    int err = 0;
    text.resize_and_overwrite(had + room, [&](char* p, std::size_t) {
      n = ::read(fd.get(), p + had, room);
      // Kept at once, because the string's own work after the callback could change errno. On a
      // failed read the callback returns the old length, so the text is unchanged and an
      // interrupted read can simply be repeated.
      err = errno;
      return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (err == EINTR) continue;
      return fail(err);
    }
    if (n == 0) break;
    if (text.size() > max_bytes)
      return std::unexpected(
          TextReadError{EFBIG, fmt::format("file is larger than {} bytes", max_bytes)});
    // On into what the text already holds room for (its end is usually found there), else in
    // steps.
    room = text.capacity() > text.size() ? text.capacity() - text.size() : 65536;
  }
  // Checked once over the whole text, so a character split between two reads does no harm.
  if (!is_valid_utf8(text))
    return std::unexpected(TextReadError{EILSEQ, "stream did not contain valid UTF-8"});
  return text;
}

std::string FileReplaceError::message() const {
  // Tested first because placing is set as well in this case, and "cannot place" would wrongly say
  // that the target is still the old file.
  if (in_place) return fmt::format("cannot sync the folder of {}: {}", path.string(), code.message());
  return fmt::format("cannot {} {}: {}", placing ? "place" : "write", path.string(), code.message());
}

std::expected<void, FileReplaceError> replace_file_contents(const fs::path& tmp, const fs::path& target,
                                                            std::string_view text, bool sync) {
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr)
    return std::unexpected(FileReplaceError{false, tmp, std::error_code(errno, std::generic_category())});
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int err = errno;
  // fsync covers only what the kernel has been given, so the stdio buffer is flushed first. With
  // ok on the right of each &&, every call still runs after an earlier failure; fclose must run in
  // any case, and without sync it is what reports a failed write of buffered bytes.
  if (sync) {
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(::fileno(f)) == 0 && ok;
  }
  ok = std::fclose(f) == 0 && ok;
  std::error_code rm;
  if (!ok) {
    // A half-written temporary file is never left for a reader (or a sweep) to find.
    fs::remove(tmp, rm);
    return std::unexpected(FileReplaceError{false, tmp, std::error_code(err, std::generic_category())});
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, rm);
    return std::unexpected(FileReplaceError{true, target, ec});
  }
  // Cleared so that an errno left by an earlier call is not reported as the reason; EIO stands in
  // when the sync fails without setting one.
  errno = 0;
  if (sync && !sync_parent_folder(target))
    return std::unexpected(FileReplaceError{true, target, std::error_code(errno ? errno : EIO, std::generic_category()), true});
  return {};
}

// write_file_atomically, write_file_atomically_in and StagedFile::write: `target` is opened
// relative to `dir` (AT_FDCWD: the current folder, so that a whole path works), `shown` is the
// folder that messages name the files in (empty when `target` already names it).
std::expected<StagedFile, FileReplaceError> stage_file_at(int dir, const fs::path& target, const fs::path& shown,
                                                          std::span<const std::string_view> pieces, bool sync) {
  auto fail = [&](const fs::path& path, int err) {
    return std::unexpected(FileReplaceError{false, shown.empty() ? path : shown / path,
                                            std::error_code(err, std::generic_category())});
  };
  fs::path tmp;
  UniqueFd fd;
  // O_EXCL makes a name that is already taken fail with EEXIST, and only that leads to another
  // suffix, up to eight tries. Any other error would meet the next name too, so it ends the call.
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    auto suffix = owned_partial_suffix();
    if (!suffix) return fail(partial_file_path(target, "XXXXXXXXXXXX"), EIO);
    tmp = partial_file_path(target, *suffix);
    fd = UniqueFd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return fail(tmp, errno);
  }
  if (!fd.valid()) return fail(tmp, EEXIST);
  // Takes the error by value, since closing and unlinking may overwrite errno before the message
  // is built.
  auto discard = [&](int err) {
    fd = UniqueFd();
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(tmp, err);
  };
  // The pieces go out together, as many as one call takes; a short write goes on where it ended.
  std::vector<iovec> out;
  out.reserve(pieces.size());
  // Empty pieces are left out so that a writev result of 0 can only mean no progress. For an empty
  // text the list stays empty, the loop is skipped and an empty file is staged.
  for (std::string_view piece : pieces)
    if (!piece.empty()) out.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  for (std::size_t next = 0; next < out.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(out.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd.get(), out.data() + next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return discard(n < 0 ? errno : EIO);
    // Steps over what was written: with pieces of 5 and 7 bytes and a result of 8, the first is
    // finished, the second moves on by 3, and the next call starts at its remaining 4.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      iovec& v = out[next];
      const std::size_t taken = std::min(left, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + taken;
      v.iov_len -= taken;
      left -= taken;
      if (v.iov_len == 0) ++next;
    }
  }
  if (sync && ::fsync(fd.get()) != 0) return discard(errno);
  // release gives up ownership first, so the descriptor is not closed a second time, and an error
  // reported only at close still fails the write.
  if (::close(fd.release()) != 0) return discard(errno);
  StagedFile staged(dir, shown, tmp, target, sync);
  // From here the StagedFile removes the temporary; before this, each failure goes through the
  // local discard.
  staged.pending_ = true;
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(other.folder_),
      shown_(std::move(other.shown_)),
      tmp_(std::move(other.tmp_)),
      target_(std::move(other.target_)),
      sync_(other.sync_),
      pending_(std::exchange(other.pending_, false)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file staged here so far is dropped before its names are overwritten. On a self-move this
    // would delete the very file being kept, hence the check above.
    discard();
    folder_ = other.folder_;
    shown_ = std::move(other.shown_);
    tmp_ = std::move(other.tmp_);
    target_ = std::move(other.target_);
    sync_ = other.sync_;
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

// Does nothing once the file is placed or handed on, so it may run repeatedly. folder_ is borrowed
// and not closed here: a caller's descriptor has to stay open until the file is placed or dropped.
void StagedFile::discard() noexcept {
  if (pending_) ::unlinkat(folder_, tmp_.c_str(), 0);
  pending_ = false;
}

std::expected<StagedFile, FileReplaceError> StagedFile::write(const fs::path& target, std::string_view text,
                                                              bool sync) {
  return stage_file_at(AT_FDCWD, target, {}, std::span(&text, 1), sync);
}

std::expected<StagedFile, FileReplaceError> StagedFile::write(const fs::path& target,
                                                              std::span<const std::string_view> pieces, bool sync) {
  return stage_file_at(AT_FDCWD, target, {}, pieces, sync);
}

std::expected<void, FileReplaceError> StagedFile::place() {
  // Also met by a second call, since a success and a failed rename both clear pending_.
  if (!pending_) return std::unexpected(FileReplaceError{true, shown_.empty() ? target_ : shown_ / target_,
                                                         std::make_error_code(std::errc::invalid_argument)});
  if (::renameat(folder_, tmp_.c_str(), folder_, target_.c_str()) != 0) {
    const int err = errno;
    discard();
    return std::unexpected(FileReplaceError{true, shown_.empty() ? target_ : shown_ / target_,
                                            std::error_code(err, std::generic_category())});
  }
  // Cleared before the sync: the temporary name is gone, and a failed sync must leave the new file
  // in place.
  pending_ = false;
  if (sync_) {
    // The new name is durable only once the folder holding it is synced.
    errno = 0;
    auto named = folder_ == AT_FDCWD ? sync_parent_folder(target_) : sync_open_folder(folder_, shown_);
    if (!named)
      return std::unexpected(FileReplaceError{true, shown_.empty() ? target_ : shown_ / target_,
                                              std::error_code(errno ? errno : EIO, std::generic_category()), true});
  }
  return {};
}

std::expected<void, FileReplaceError> StagedFile::place_unsynced() {
  // Without a pending file, or when the swap fails, for instance because there is no target yet,
  // control falls through to place, which reports the error or does a plain rename.
  if (pending_ && ::renameat2(folder_, tmp_.c_str(), folder_, target_.c_str(), RENAME_EXCHANGE) == 0) {
    // The hidden name now holds the old content; a folder there goes back (a rename would not
    // have replaced it either).
    if (::unlinkat(folder_, tmp_.c_str(), 0) != 0 && errno == EISDIR) {
      (void)::renameat2(folder_, tmp_.c_str(), folder_, target_.c_str(), RENAME_EXCHANGE);
      discard();
      return std::unexpected(FileReplaceError{true, shown_.empty() ? target_ : shown_ / target_,
                                              std::make_error_code(std::errc::is_a_directory)});
    }
    pending_ = false;
    return {};
  }
  return place();
}

std::expected<void, FileReplaceError> write_file_atomically(const fs::path& target,
                                                            std::string_view text, bool sync) {
  auto staged = stage_file_at(AT_FDCWD, target, {}, std::span(&text, 1), sync);
  if (!staged) return std::unexpected(std::move(staged).error());
  return staged->place();
}

std::expected<void, FileReplaceError> write_file_atomically_in(int folder, const fs::path& shown_folder,
                                                               std::string_view file_name, std::string_view text,
                                                               bool sync) {
  // The bare name is resolved against the descriptor, while shown_folder serves the messages.
  auto staged = stage_file_at(folder, fs::path(std::string(file_name)), shown_folder, std::span(&text, 1), sync);
  if (!staged) return std::unexpected(std::move(staged).error());
  return staged->place();
}

}  // namespace sorbel
