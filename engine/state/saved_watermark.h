#pragma once
// The high-water mark an incremental filter saved: {"value": text, "type": SQL type}. Files
// written by the run also carry "column"; files written by the watermark commands do not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

struct SavedWatermark {
  std::string value;
  std::string type;  // "VARCHAR" when the file names none
};

// The mark in the file's text: "value" must be a JSON string; "type" defaults to "VARCHAR"
// when missing or not a string. None for malformed JSON or a missing/non-text "value".
std::optional<SavedWatermark> parse_saved_watermark(std::string_view text);

// parse_saved_watermark of the file; none when there is no path or the file cannot be read.
std::optional<SavedWatermark> read_watermark_file(const std::filesystem::path& path);
std::optional<SavedWatermark> read_saved_watermark(const std::optional<std::filesystem::path>& path);

// A type name safe to place after AS in a CAST: only ASCII letters, digits, spaces, "(", ")"
// and "," are kept (so TIMESTAMP_NS becomes TIMESTAMPNS), trimmed; "VARCHAR" when empty.
std::string sanitize_sql_type_name(std::string_view type);

}  // namespace sorbel
