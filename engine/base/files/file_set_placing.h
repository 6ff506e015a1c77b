#pragma once
// Placing what one write made for a target that is more than one file: a Shapefile's .shp with
// its .shx, .dbf and .prj beside it, or a folder in the target's place. The write goes into a
// folder of its own (a partial folder, see partial_file.h); this moves every entry of that folder
// onto the target's folder in one pass that either places them all or puts back what it moved.

#include <expected>
#include <filesystem>
#include <string>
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

  bool operator==(const FileSetShape&) const = default;
};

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
std::expected<void, std::string> place_file_set(const std::filesystem::path& written,
                                                const std::filesystem::path& target,
                                                const FileSetShape& shape);

}  // namespace sorbel
