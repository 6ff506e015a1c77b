#include "engine/state/saved_watermark.h"

#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/state/state_piece.h"

namespace sorbel {

std::optional<SavedWatermark> parse_saved_watermark(std::string_view text) {
  auto doc = parse_json_text(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto value = doc->find("value");
  if (value == doc->end() || !value->is_string()) return std::nullopt;
  SavedWatermark mark{value->get<std::string>(), "VARCHAR"};
  if (auto type = doc->find("type"); type != doc->end() && type->is_string()) mark.type = type->get<std::string>();
  return mark;
}

std::optional<SavedWatermark> read_watermark_file(const std::filesystem::path& path) {
  auto text = read_state_text(path);
  if (!text) return std::nullopt;
  return parse_saved_watermark(*text);
}

std::optional<SavedWatermark> read_saved_watermark(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return read_watermark_file(*path);
}

std::string sanitize_sql_type_name(std::string_view type) {
  std::string kept;
  for (char c : type) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              c == '(' || c == ')' || c == ',';
    if (ok) kept.push_back(c);
  }
  std::string trimmed(trim_view(kept));
  return trimmed.empty() ? "VARCHAR" : trimmed;
}

}  // namespace sorbel
