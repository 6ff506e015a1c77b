#pragma once
// The high-water mark an incremental filter saved: {"value": text, "type": SQL type}. Files
// written by the run also carry "column"; files written by the watermark commands do not.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

struct SavedWatermark {
  std::string value;
  std::string type;  // a name checked_watermark_type gave; "VARCHAR" when the file names none
  // The column whose values the mark was measured over, as the node named it then; none in a
  // file written by the watermark commands or before runs recorded it.
  std::optional<std::string> column;
};

// The mark in a state file's JSON object: "value" must be a JSON string; "type", when there,
// must be a text that checked_watermark_type accepts, and is "VARCHAR" when missing; "column",
// when there, must be a text. Error: why the object is not a mark ("its \"value\" is missing or
// not a text", "its \"type\" ...", "its \"column\" is not a text").
std::expected<SavedWatermark, std::string> saved_watermark_of(const Json& document);

// The mark saved for node `node_id` at `path` (read_saved_state_file): none when there is no
// path or no file; the mark and the file's text otherwise. Error: damaged_state_error for a
// file that is there but does not hold a mark.
struct SavedWatermarkFile {
  SavedWatermark mark;
  std::string text;
};
Result<std::optional<SavedWatermarkFile>> read_saved_watermark(
    const std::optional<std::filesystem::path>& path,
    const std::optional<std::string>& pipeline_name, std::string_view node_id);

// Config error when `mark` was measured over another column than `column` (names compared as
// DuckDB compares identifiers, ignoring ASCII case): a mark of one column applied to another
// filters by values that have nothing to do with it. The text names both columns, the file, and
// the commands that clear the mark or set one for the new column. None for a mark that names no
// column, or names this one.
std::optional<EngineError> watermark_column_mismatch(const SavedWatermark& mark, std::string_view column,
                                                     const std::filesystem::path& path,
                                                     const std::optional<std::string>& pipeline_name,
                                                     std::string_view node_id);

}  // namespace sorbel
