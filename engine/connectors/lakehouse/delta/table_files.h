#pragma once
// Where the Delta source reads a table's files: the table's own local folder, or a folder of the
// run's private folder that mirrors a table in an object store, each file fetched whole (streamed
// to disk) when the reader first asks for it. The reader works on local paths either way, so
// its checks (a file lies inside the table's folder, no link leads out) hold for both.
//
// The object-store mirror is object_store_mirror.h's, over the object-store layer's clients.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/files/table_paths.h"
#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

class DeltaTableFiles {
 public:
  virtual ~DeltaTableFiles() = default;
  // The folder the files are read from: the table's own, or the mirror.
  virtual const std::filesystem::path& root() const = 0;
  // The table as messages name it: its folder, or its object-store URL.
  virtual const std::string& shown() const = 0;
  // Whether the table has a log at all.
  virtual Result<bool> has_log() = 0;
  // The names of the files directly in _delta_log (no folders), in no particular order.
  virtual Result<std::vector<std::string>> log_names() = 0;
  // Makes the file at `relative` (a "/"-separated path inside the table, decoded) present below
  // root(). False when the table has no such file.
  virtual Result<bool> fetch(std::string_view relative) = 0;
  // The path inside the table (not yet decoded) of a location the log gives as a URI
  // ("file:/...", "s3://..."), judged by the one check of table paths (table_paths.h) against
  // the table's folder, or its location in the store: `fence` names the node and the table, and
  // its folder is root(). Error (Config): that check's refusal.
  virtual Result<std::string> relative_of(const TableFence& fence, std::string_view what, std::string_view uri) const = 0;
};

// The table in the local folder `table_dir`: its files are where they are.
std::unique_ptr<DeltaTableFiles> local_delta_table(const std::filesystem::path& table_dir);

}  // namespace sorbel
