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

std::optional<PushedWatermark> pushed_watermark(const NativeCall& call) {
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
  static constexpr std::string_view kIntegerTypes[] = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
                                                       "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
  if (std::find(std::begin(kIntegerTypes), std::end(kIntegerTypes), mark.type) == std::end(kIntegerTypes))
    return std::nullopt;
  std::string_view digits = mark.value;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 39 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return PushedWatermark{*column, mark.value};
}

}  // namespace sorbel
