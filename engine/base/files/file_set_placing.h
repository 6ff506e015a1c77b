#pragma once
// Placing what one write made for a target that is more than one file: a Shapefile's .shp with
// its .shx, .dbf and .prj beside it, or a folder in the target's place. The write goes into a
// folder of its own (a partial folder, see partial_file.h); this moves every entry of that folder
// onto the target's folder in one pass that either places them all or puts back what it moved.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// What a target written as a set of files is made of, beyond the entries the write makes.
struct FileSetShape {
  // Extensions (without the dot; ASCII case ignored) of the files that belong to one dataset of a
  // common stem ("roads.shp", "roads.dbf"): placing a file whose extension is one of them
  // removes the old files of its stem with one of them that the write did not make again (an
  // old .cpg would have the new table read in the old encoding, an old .qix index would point
  // into the old geometries). Other files of the stem ("roads.csv") stay.
  std::vector<std::string> companions;
  // Whether a folder the write makes is one dataset as a whole (a FileGDB): an existing folder of
  // its name is replaced by it, everything in it included. Otherwise the new folder's entries are
  // placed into the existing folder, whose other files stay.
  bool whole_folder = false;
  // A partitioned write's limit: a write that made more than `max_partitions` partitions (the
  // folders `partition_depth` levels inside the folder it wrote, one per distinct combination of
  // its partition columns) is refused with `too_many` and placed nowhere. 0: no limit.
  std::uint64_t max_partitions = 0;
  std::size_t partition_depth = 0;
  std::string too_many;

  bool operator==(const FileSetShape&) const = default;
};

// The partitions a partitioned write made in `folder`: its folders `depth` levels down (a
// partition folder of every column, "region=EU/day=1"), counted up to `stop_after` + 1 at most
// (enough to say it made more). Links are not followed. Error: the system's reason, naming the
// folder.
std::expected<std::uint64_t, std::string> count_partition_folders(const std::filesystem::path& folder,
                                                                  std::size_t depth, std::uint64_t stop_after);

// The journal a placing keeps in the written folder while it moves entries (see place_file_set).
inline constexpr std::string_view kPlacingJournalName = ".sorbel-placing";

// Moves every entry of `written` (the folder one write filled for `target`: an entry of the
// target's name, and whatever companions the writer made beside it) into the target's folder,
// each replacing an entry of its name, then the target's own entry last, and moves the old
// companions the write did not make again out of the way (FileSetShape::companions). All or
// nothing: when a move fails, every entry moved so far is put back, and the target's folder holds
// what it held before. A new folder whose name is an existing folder's is placed into it entry by
// entry, unless `shape.whole_folder`; an existing folder is never replaced by a file.
// Replacements are atomic swaps (renameat2 RENAME_EXCHANGE) where the file system has them, so
// that a reader meets the old entry or the new one, never none. What was replaced or moved out of
// the way ends up inside `written`, for the caller to remove with it. Error: the system's reason,
// naming the entry.
//
// Everything in `written` is synced (sync_tree) before the first move and the folders moved into
// after the last, so that what the names point to survives a power cut as they do.
//
// A folder placed into a folder of its name, for a shape without companions (a partitioned
// write's folder), changes from the old set to the new one at one instant: the new folder is
// completed with hard links to the old folder's entries it did not make again (subfolders made
// anew, with their modes; data never copied), takes the old top folder's mode, and is swapped
// with the old folder by one RENAME_EXCHANGE; the old folder lands in `written`. Where that
// cannot be (the target is a symbolic link or a mount point, the file system refuses the links
// or the swap), and for every other set (files beside others in the target's folder or in a
// folder of the user's), the moves are journaled: before the first move a journal listing every
// planned move, with the device and inode of the new entry and of the old one, is made durable
// in `written` (kPlacingJournalName), and it is removed once the placing is over. A placing
// stopped outright (a kill, a power cut) is put back by undo_dead_placing.
//
// For tests, the fault point "placing" (engine/base/process/fault_point.h) comes right before
// each rename made to place a set: SORBEL_TEST_KILL_AT=placing:<n> kills the process before the
// n-th, counted from 1 over the process.
std::expected<void, std::string> place_file_set(const std::filesystem::path& written,
                                                const std::filesystem::path& target,
                                                const FileSetShape& shape);

// Puts back what a placing into `target` left half done when it was stopped outright, by its
// journal in `written` (the dead writer's partial folder): every entry it moved goes back where
// it came from and every old entry back to its name, so that the target holds the set it held
// before. Every move is judged first; when one cannot be put back (another entry took its place,
// an old entry is gone), nothing is moved and the journal stays. Returns whether there was a
// journal to follow (one that does not read whole was cut before any move, and is dropped).
// Error: the reason, naming the entry or the file.
std::expected<bool, std::string> undo_dead_placing(const std::filesystem::path& written,
                                                   const std::filesystem::path& target);

}  // namespace sorbel
