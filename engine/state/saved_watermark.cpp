#include "engine/state/saved_watermark.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/state/state_piece.h"
#include "engine/state/watermark_type.h"

namespace sorbel {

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
  return mark;
}

Result<std::optional<SavedWatermarkFile>> read_saved_watermark(const std::optional<std::filesystem::path>& path,
                                                               const std::optional<std::string>& pipeline_name,
                                                               std::string_view node_id) {
  TRY_ASSIGN(std::optional<SavedStateFile> file, read_saved_state_file(path, pipeline_name, node_id));
  if (!file) return std::nullopt;
  auto mark = saved_watermark_of(file->document.get());
  if (!mark) return std::unexpected(damaged_state_error(*path, pipeline_name, node_id, mark.error()));
  return SavedWatermarkFile{std::move(*mark), std::move(file->text)};
}

}  // namespace sorbel
