#include "engine/connectors/databases/pushed_watermark.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/state/saved_watermark.h"
#include "engine/state/state_piece.h"

namespace sorbel {

namespace {

bool plain_integer(std::string_view digits) {
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  return !digits.empty() && digits.size() <= 39 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-1.5", "2e10", "3.": what a number literal of every server reads, and nothing more.
bool plain_number(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  std::size_t i = 0;
  if (text[i] == '-' || text[i] == '+') ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == text.size();
}

std::optional<WatermarkKind> kind_of(std::string_view type) {
  static constexpr std::string_view kIntegerTypes[] = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
                                                       "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
  if (std::find(std::begin(kIntegerTypes), std::end(kIntegerTypes), type) != std::end(kIntegerTypes))
    return WatermarkKind::Integer;
  if (type.starts_with("DECIMAL(") || type == "DOUBLE" || type == "FLOAT") return WatermarkKind::Number;
  if (type == "DATE") return WatermarkKind::Date;
  if (type == "TIMESTAMP" || type == "TIMESTAMP_S" || type == "TIMESTAMP_MS" || type == "TIMESTAMP_NS")
    return WatermarkKind::Timestamp;
  if (type == "TIMESTAMP WITH TIME ZONE") return WatermarkKind::TimestampTz;
  if (type == "VARCHAR") return WatermarkKind::Text;
  return std::nullopt;
}

}  // namespace

std::optional<PushedWatermark> pushed_watermark(const NativeCall& call) {
  auto typed = pushed_typed_watermark(call);
  if (!typed || typed->kind != WatermarkKind::Integer) return std::nullopt;
  return PushedWatermark{std::move(typed->column), std::move(typed->value)};
}

std::optional<TypedWatermark> pushed_typed_watermark(const NativeCall& call) {
  const Json& s = call.settings.get();
  auto pushdown = s.find("watermark_pushdown");
  if (pushdown == s.end() || !pushdown->is_object()) return std::nullopt;
  auto column = json_get_string(*pushdown, "column");
  auto node = json_get_string(*pushdown, "state_node");
  if (!column || !node) return std::nullopt;
  const std::optional<std::string> pipeline =
      call.pipeline_name ? *call.pipeline_name : std::optional<std::string>();
  auto saved = read_saved_watermark(connector_state_path(pipeline, *node), pipeline, *node);
  if (!saved || !*saved) return std::nullopt;
  const SavedWatermark& mark = (*saved)->mark;
  // A mark of another column is not pushed: the incremental stage stops the run over it.
  if (mark.column && !iequals_ascii(*mark.column, *column)) return std::nullopt;
  const std::optional<WatermarkKind> kind = kind_of(mark.type);
  if (!kind) return std::nullopt;
  if (*kind == WatermarkKind::Integer && !plain_integer(mark.value)) return std::nullopt;
  if (*kind == WatermarkKind::Number && !plain_number(mark.value)) return std::nullopt;
  return TypedWatermark{*column, *kind, mark.value};
}

}  // namespace sorbel
