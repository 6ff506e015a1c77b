#pragma once
// Whole-file reads and replacements for the small workspace records the run lifecycle keeps
// (receipts, queued batches, package metadata).

#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace sorbel {

// The file's bytes as they are; nothing when it cannot be opened or a read fails part way.
inline std::optional<std::string> read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// Why a file could not be read as text: the errno of the failed call (EILSEQ when the bytes
// were read but are not UTF-8) and the reason a message shows (strerror, or "stream did not
// contain valid UTF-8").
struct TextReadError {
  int code = 0;
  std::string reason;
};

// The cap of a text read that names none: far beyond any workspace record, and small enough
// that a wrong path (a device, a huge log) cannot exhaust memory.
inline constexpr std::size_t kDefaultTextFileCap = std::size_t{256} << 20;

// The whole file as UTF-8 text. Reads with POSIX calls rather than a stream so that a folder
// in the file's place reports EISDIR instead of reading as empty. Only regular files are read:
// a pipe, socket or device in the file's place is refused (EINVAL, "not a regular file")
// without waiting for a writer. A file longer than `max_bytes` is not read on: EFBIG, "file is
// larger than {max_bytes} bytes".
std::expected<std::string, TextReadError> read_utf8_text_file(
    const std::filesystem::path& path, std::size_t max_bytes = kDefaultTextFileCap);

// Where replacing a file failed: writing the temporary file (`path` is the temporary) or
// renaming it over the target (`path` is the target).
struct FileReplaceError {
  bool placing = false;
  std::filesystem::path path;
  std::error_code code;
  // Set (with `placing`) when the rename was done and only the sync of the target's folder after
  // it failed: the target already is the new file, but a power cut may still undo that.
  bool in_place = false;
  // "cannot write {temporary}: {reason}", "cannot place {target}: {reason}" or, `in_place`,
  // "cannot sync the folder of {target}: {reason}".
  std::string message() const;
};

// Writes `text` to `tmp` (with `sync`, through to the disk, and the target's folder synced after
// the rename, so that the new name outlasts a power cut too) and renames it over `target`, so
// that a reader sees the old file or the new one, never a part of one. On any failure the
// temporary file is removed. `tmp` must be in the target's folder and unique to this writer.
std::expected<void, FileReplaceError> replace_file_contents(const std::filesystem::path& tmp,
                                                            const std::filesystem::path& target,
                                                            std::string_view text, bool sync);

// Writes `text` to a file created exclusively under a hidden, unpredictable name beside
// `target` (nothing planted there in advance is ever opened; the name carries this process's
// id, owned_partial_suffix, so that `retention` can tell a file a killed writer left), with
// `sync` through to the disk, and renames it over `target` (with `sync`, the folder then synced
// too, so that after a power cut the target is the new file whenever this call succeeded). On any failure the new file is removed and the target stays as
// it was. Errors as `replace_file_contents`, the temporary path being the new file's.
std::expected<void, FileReplaceError> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view text, bool sync);

// A replacement of a file, written in full under a fresh hidden name beside it (as
// write_file_atomically writes it) and not yet in place, so that a writer can get other work
// done before it places it. Dropped unplaced, the file is removed. Move-only.
class StagedFile {
 public:
  // Writes `text` beside `target` (with `sync`, through to the disk). Errors as
  // write_file_atomically's; nothing is left.
  static std::expected<StagedFile, FileReplaceError> write(const std::filesystem::path& target,
                                                           std::string_view text, bool sync);
  // The same for a text given as pieces, written one after the other without joining them.
  static std::expected<StagedFile, FileReplaceError> write(const std::filesystem::path& target,
                                                           std::span<const std::string_view> pieces, bool sync);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the file over the target, and when it was written with `sync` syncs the folder
  // after. On a failure of the rename the file is removed and the target stays; on one of the
  // sync after it, the error is `in_place`.
  std::expected<void, FileReplaceError> place();
  // The same for a file whose content need not reach the disk before it is in place (one
  // rebuilt from other records): the file is swapped with the target in one step and the old
  // content removed. A rename over an existing file makes ext4 start writing the new content
  // out there and then; a swap leaves it to the usual write-back. A plain rename where there is
  // no target yet or the file system cannot swap. Readers see the old file or the new one whole
  // either way; after a crash the file may read as empty.
  std::expected<void, FileReplaceError> place_unsynced();

 private:
  StagedFile(int folder, std::filesystem::path shown, std::filesystem::path tmp, std::filesystem::path target,
             bool sync)
      : folder_(folder), shown_(std::move(shown)), tmp_(std::move(tmp)), target_(std::move(target)), sync_(sync) {}
  friend std::expected<StagedFile, FileReplaceError> stage_file_at(int, const std::filesystem::path&,
                                                                   const std::filesystem::path&,
                                                                   std::span<const std::string_view>, bool);
  void discard() noexcept;

  int folder_ = -1;  // AT_FDCWD or the caller's open folder
  std::filesystem::path shown_, tmp_, target_;
  bool sync_ = false;
  bool pending_ = false;
};

// write_file_atomically for the file `file_name` (one name, no folder) in the open folder
// `folder` (a descriptor): both files are made and renamed inside that folder, whatever a link
// on the way to it may later point to. `shown_folder` is the folder's path, for messages.
std::expected<void, FileReplaceError> write_file_atomically_in(int folder, const std::filesystem::path& shown_folder,
                                                               std::string_view file_name, std::string_view text,
                                                               bool sync);

}  // namespace sorbel
