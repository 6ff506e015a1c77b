#pragma once
// A file written under a hidden, unpredictable name beside its target and renamed onto the
// target once the write is proven, so that a reader of the target never sees half a file and
// nobody can plant a file or a symbolic link under the name in advance.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/files/file_set_placing.h"
#include "engine/error.h"

namespace sorbel {

// What follows the target's file name in a partial file's name, before the random part.
inline constexpr std::string_view kPartialFileMarker = ".sorbel-partial-";
// Random characters at the end of a partial file's name.
inline constexpr std::size_t kPartialSuffixLength = 12;

// `length` characters drawn from [A-Za-z0-9] by getrandom. Error (Other) when the system's
// random source cannot be read.
Result<std::string> random_name_suffix(std::size_t length);

// The part of a partial file's name after the marker, for a writer in this process: its
// process id in decimal, "-", then kPartialSuffixLength random characters. The id lets a later
// writer of the same target, or `retention`, tell a file whose writer is gone from one still
// being written; the random part keeps the name unpredictable. Errors: random_name_suffix's.
Result<std::string> owned_partial_suffix();

// What a file name says when it is a partial file's: the target name it was made for (as the
// name holds it: cut when the whole was too long) and, when the part after the marker has the
// owned form "<pid>-<kPartialSuffixLength letters and digits>", the writer's process id. Names
// of the older form (random characters only) carry no owner.
struct PartialFileName {
  std::string target_name;
  std::string suffix;
  std::optional<std::uint32_t> owner;
};

// The reading of `file_name` (a bare name, no folder); nothing when it is no partial file's
// name: it must begin with ".", hold the marker after at least one more character, and end in
// a non-empty run of letters, digits and "-".
std::optional<PartialFileName> read_partial_file_name(std::string_view file_name);

// Whether the writer of a partial file named so is provably gone: its name carries an owner
// and no process of that id is alive (process_is_alive; this process always is).
bool partial_file_writer_is_gone(const PartialFileName& name);

// Removes the partial files beside `target` that were made for it (partial_file_path(target,
// suffix) for their suffix) and whose writer is gone, without following links. Files of other
// targets, files whose writer lives or is unknown, and anything that is no regular file stay.
// Returns the paths removed. Never fails: what cannot be read or removed is left.
std::vector<std::filesystem::path> remove_dead_partial_files(const std::filesystem::path& target);

// Removes the partial files in `folder` whose writer is gone, whatever target each was made for
// and whose name ends in `target_suffix` (".parquet": a writer that names every file anew, as a
// lake's data files are, has no one target whose next write would find them). Files whose writer
// lives or is unknown, links and anything that is no regular file stay. Returns the paths
// removed. Never fails: what cannot be read or removed is left.
std::vector<std::filesystem::path> remove_dead_partial_files_in(const std::filesystem::path& folder,
                                                                std::string_view target_suffix);

// What remove_dead_partial_folders did: the folders removed, one line for each placing of a gone
// writer it put back ("{target}: a stopped run's placing (process {pid}) was undone; the target
// holds what it held before that run"), and one for each folder it kept because its placing could
// not be put back.
struct DeadPartialSweep {
  std::vector<std::filesystem::path> removed;
  std::vector<std::string> undone;
  std::vector<std::string> kept;
};

// Removes the partial folders beside `target` that were made for it (PartialFile::create_set)
// and whose writer is gone, with everything in them, never following a link; a placing such a
// writer left half done is put back first (undo_dead_placing), and a folder whose placing cannot
// be put back is kept. Otherwise as remove_dead_partial_files, whose files it leaves alone.
DeadPartialSweep remove_dead_partial_folders(const std::filesystem::path& target);

// The target a file written inside a partial folder stands for: when the folder of `path` bears
// the partial name of a target of `path`'s own file name (partial_file_path(target, suffix)),
// that target; otherwise `path` itself. Lets a message name the user's file rather than the
// hidden one the write went to.
std::filesystem::path partial_set_target(const std::filesystem::path& path);

// ".<target file name>.sorbel-partial-<suffix>" in the target's folder: hidden, and never
// matched by a pattern on the target's extension. The target's name is shortened (at a UTF-8
// boundary) when the whole would pass 255 bytes. `suffix` is at most a few dozen bytes.
std::filesystem::path partial_file_path(const std::filesystem::path& target, std::string_view suffix);

// One partial file, owned: removed when the owner goes, unless it was published or released.
// Or, for a target written as a set of files or as a folder (create_set), one partial folder
// that the write fills under the target's own name, so that a writer that names its companions
// or its layer after the file's name names them as for the target itself. Move-only; not
// thread-safe.
class PartialFile {
 public:
  // Gives the random part of a name; a test hands in its own.
  using SuffixSource = std::function<Result<std::string>()>;

  // Removes the partial files a gone writer left beside `target` (remove_dead_partial_files),
  // then creates an empty partial file beside it with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0666
  // (the umask applies, as to any file the user writes), named with owned_partial_suffix by
  // default. A name already taken, by a file or a symbolic link, is never opened: another
  // random name is tried, up to 8 names in all.
  // Errors (Other): "could not create a partial file beside {target} in the folder {folder}: {reason}" (the
  //   target's folder, "." for a bare name; the system's reason).
  static Result<PartialFile> create(const std::filesystem::path& target);
  static Result<PartialFile> create(const std::filesystem::path& target, const SuffixSource& suffix);
  // The partial folder of a target written as a set: the partial files and folders a gone
  // writer left beside `target` are removed, then a folder is made under a partial name as
  // create makes a file (mkdir refuses any name already taken, a link included), mode 0700.
  // path() is the target's file name inside it, for the writer to write. What the sweep put back
  // or kept is in recovery_notes(). Errors as create's.
  static Result<PartialFile> create_set(const std::filesystem::path& target, FileSetShape shape);
  static Result<PartialFile> create_set(const std::filesystem::path& target, FileSetShape shape,
                                        const SuffixSource& suffix);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }
  // The lines of the sweep create_set made before this write (DeadPartialSweep::undone, then
  // ::kept), for the run's record of the stage that writes the target.
  const std::vector<std::string>& recovery_notes() const { return recovery_notes_; }

  // Renames the partial file onto the target, replacing it, its data synced before and its folder
  // after (a sync that fails fails the publish); a partial folder's entries are placed
  // beside the target, all of them or none (place_file_set), and the folder goes with what they
  // replaced. Afterwards nothing is owned.
  // Error (Query): "publishing {target} from {partial}: {reason}" (the partial is then removed,
  // and the target's folder holds what it held before).
  Result<void> publish();
  // Removes the partial file, or the partial folder with everything in it, now (a missing one is
  // no error); afterwards nothing is owned.
  void discard() noexcept;

 private:
  PartialFile(std::filesystem::path path, std::filesystem::path target)
      : path_(std::move(path)), target_(std::move(target)) {}

  std::filesystem::path path_;  // empty once published, discarded or moved from
  std::filesystem::path target_;
  // A partial folder: the folder itself (path_ is the target's name inside it) and its shape;
  // empty for a partial file.
  std::filesystem::path folder_;
  FileSetShape shape_;
  std::vector<std::string> recovery_notes_;
};

// Why publish_new_file did not publish: the target already existed (another writer was
// first), or the system's reason.
struct NewFileFailure {
  bool exists = false;
  std::string reason;
};

// Publishes `text` as the new file `target`: written and synced under a partial name beside
// it, then linked to its name, which never replaces an existing file; the folder is synced
// after. Nothing is left behind on failure: the partial file goes, an existing target stays
// untouched. How writers of one table learn that another committed the same version first.
std::expected<void, NewFileFailure> publish_new_file(const std::filesystem::path& target, std::string_view text);

}  // namespace sorbel
