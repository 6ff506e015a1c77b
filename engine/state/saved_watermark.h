#pragma once
// The high-water mark an incremental filter saved: {"value": text, "type": SQL type}. Files
// written by the run also carry "column"; files written by the watermark commands do not.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json_value.h"
#include "engine/error.h"

namespace sorbel {

struct SavedWatermark {
  std::string value;
  std::string type;  // a name checked_watermark_type gave; "VARCHAR" when the file names none
};

// The mark in a state file's JSON object: "value" must be a JSON string; "type", when there,
// must be a text that checked_watermark_type accepts, and is "VARCHAR" when missing. Error: why
// the object is not a mark ("its \"value\" is missing or not a text", "its \"type\" ...").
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

}  // namespace sorbel
