/*
 * Turns a node's saved state file into a typed watermark and decides whether that mark still fits
 * the column the node reads. read_saved_watermark loads the file and passes its document to
 * saved_watermark_of; watermark_column_mismatch is a separate step for the caller, to be taken
 * before filtering by the mark.
 */
#include "engine/state/saved_watermark.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/state/state_piece.h"
#include "engine/state/watermark_type.h"

namespace sorbel {

// Only "value" is required. Without "type" the mark counts as VARCHAR, and without "column" that
// field stays unset, which watermark_column_mismatch accepts for any column. Errors are clauses
// that start with "it" or "its", made to be fitted into the message of damaged_state_error.
std::expected<SavedWatermark, std::string> saved_watermark_of(const Json& document) {
  if (!document.is_object()) return std::unexpected(std::string("it is not a JSON object"));
  auto value = document.find("value");
  if (value == document.end() || !value->is_string())
    return std::unexpected(std::string("its \"value\" is missing or not a text"));
  SavedWatermark mark{value->get<std::string>(), "VARCHAR"};
  if (auto type = document.find("type"); type != document.end()) {
    if (!type->is_string()) return std::unexpected(std::string("its \"type\" is not a text"));
    auto checked = checked_watermark_type(type->get_ref<const std::string&>());
    if (!checked) return std::unexpected("its \"type\" " + checked.error().message());
    mark.type = std::move(*checked);
  }
  if (auto column = document.find("column"); column != document.end()) {
    if (!column->is_string()) return std::unexpected(std::string("its \"column\" is not a text"));
    mark.column = column->get<std::string>();
  }
  return mark;
}

Result<std::optional<SavedWatermarkFile>> read_saved_watermark(const std::optional<std::filesystem::path>& path,
                                                               const std::optional<std::string>& pipeline_name,
                                                               std::string_view node_id) {
  TRY_ASSIGN(std::optional<SavedStateFile> file, read_saved_state_file(path, pipeline_name, node_id));
  // No saved file is a normal result, not an error. The use of *path below relies on a file being
  // returned only when a path was given.
  if (!file) return std::nullopt;
  auto mark = saved_watermark_of(file->document.get());
  if (!mark) return std::unexpected(damaged_state_error(*path, pipeline_name, node_id, mark.error()));
  return SavedWatermarkFile{std::move(*mark), std::move(file->text)};
}

std::optional<EngineError> watermark_column_mismatch(const SavedWatermark& mark, std::string_view column,
                                                     const std::filesystem::path& path,
                                                     const std::optional<std::string>& pipeline_name,
                                                     std::string_view node_id) {
  // Case is ignored for ASCII letters: a mark of "Updated_At" fits "updated_at", while one of "id"
  // gives the error.
  if (!mark.column || iequals_ascii(*mark.column, column)) return std::nullopt;
  return EngineError::config(fmt::format(
      "{0}: its saved watermark {1} (in {5}) belongs to the column {2}, but the node now reads the column "
      "{3}; a mark of {2} says nothing about {3}, so the run stops rather than filter by it, and the file "
      "is left as it is. To load {3} from the start, clear the mark: {4}. To start past a value of {3} "
      "instead, run the same command with set in place of clear and a --value.",
      node_id, mark.value, *mark.column, column, state_reset_command(pipeline_name, node_id),
      utf8_lossy(path.string())));
}

}  // namespace sorbel
