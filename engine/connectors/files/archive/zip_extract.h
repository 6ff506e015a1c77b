#pragma once
// Zip archives read into a local folder: the reader shared by the archive stage and the start-up
// of a self-contained build, the link-proof walk that creates a member's folders, and the
// extraction of a whole archive into a fresh folder.
//
// An archive is untrusted input. Folders are opened one piece at a time with O_NOFOLLOW, so a
// symbolic link already below the destination never carries a file outside it; the limits count
// the entries seen and the bytes actually inflated, not what headers claim.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/unique_fd.h"

namespace sorbel {

// Why a zip could not be opened: the reader's text, and whether the archive could not be read
// at all (missing, unreadable) rather than read and found to be no zip.
struct ZipOpenFailure {
  std::string text;
  bool unreadable = false;
};

// One entry of the central directory as the archive describes it.
struct ZipEntryInfo {
  std::string name;  // as stored
  std::optional<std::uint64_t> size;             // uncompressed, as claimed
  std::optional<std::uint64_t> compressed_size;  // as claimed
  // Entries made on Unix carry their file type; false for links, folders, devices and pipes.
  bool regular = true;
};

// One zip archive, open for reading by index. Move-only; not thread-safe.
class ZipReader {
 public:
  // The archive in the file at `path`.
  static std::expected<ZipReader, ZipOpenFailure> open_file(const std::filesystem::path& path);
  // The archive held in `bytes`, which must outlive the reader; no bytes at all are no archive.
  static std::expected<ZipReader, ZipOpenFailure> open_memory(std::string_view bytes);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t entry_count() const;
  // The reader's text when the central directory entry cannot be read.
  std::expected<ZipEntryInfo, std::string> entry(std::uint64_t index) const;

  // An entry's content, opened for reading. read() returns the bytes read (0 at the end), or
  // the reader's text (a CRC-32 mismatch is found when the end is reached).
  class Member {
   public:
    Member(Member&&) noexcept;
    Member& operator=(Member&&) noexcept;
    ~Member();
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t capacity);

   private:
    friend class ZipReader;
    struct Impl;
    explicit Member(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };
  // Opens entry `index`; the reader's text when it refuses (encrypted, an unknown method, a
  // broken local header).
  std::expected<Member, std::string> open(std::uint64_t index) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where creating a folder failed: the folder and the reason.
struct FolderFailure {
  std::string folder;
  std::string reason;
};

// Opens the folder that will hold the file named by `pieces` (all pieces but the last) below
// `root`, creating `root` and each missing folder (mode 0777 less the umask) and opening each
// with O_NOFOLLOW, so that a symbolic link standing in the way is refused ("a symbolic link
// stands there; it is not followed"), never followed.
std::expected<UniqueFd, FolderFailure> open_member_folder(const std::string& root,
                                                          const std::vector<std::string>& pieces);

// Caps of extract_zip_safely. An entry of 4 GiB or more is refused whatever the caps say.
struct ZipExtractLimits {
  std::uint64_t max_entries = 100000;
  std::uint64_t max_total_bytes = 16ull << 30;  // inflated, over all entries
};

inline constexpr std::uint64_t kZipEntryByteLimit = 4ull << 30;

// The pieces of an entry name that extract_zip_safely writes to, or its refusal: backslashes
// read as "/"; a name that begins with "/" or holds ":" anywhere is refused as "unsafe zip entry
// (absolute path): {name}"; any ".." piece as "unsafe zip entry (parent traversal): {name}";
// empty and "." pieces are dropped.
std::expected<std::vector<std::string>, std::string> safe_zip_entry_pieces(std::string_view name);

// Writes every entry of the zip held in `payload` into `destination` (an existing folder, which
// the caller made for this and removes on failure), in the order of the central directory, as
// regular files: an entry's bytes always become a file's content, a name ending in "/" only
// makes its folder, and no link, device or permission bit is ever created from the archive.
// Errors, each naming what failed: "open zip: {}", "zip entry {index}: {}", the two refusals of
// safe_zip_entry_pieces, "mkdir {folder}: {}", "read entry {name}: {}" (a CRC-32 mismatch
// included), "write {path}: {}", and the limits: "zip entry {index}: {name} is 4 GiB or
// larger...", "zip entry {index}: the archive holds more than {} entries...", "read entry
// {name}: the archive inflates past {} bytes...". Files written before a failure stay.
std::expected<void, std::string> extract_zip_safely(std::string_view payload,
                                                    const std::filesystem::path& destination,
                                                    const ZipExtractLimits& limits = {});

}  // namespace sorbel
