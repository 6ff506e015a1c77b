#include "engine/connectors/messaging/stream_frame.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

Result<std::vector<JsonValue>> read_upstream_rows(const EngineContext& ctx, const std::string& database,
                                                  std::string_view relation) {
  TRY_ASSIGN(std::vector<JsonValue> rows, duckdb_query_json_rows(ctx, database, "SELECT * FROM " + quote_ident(relation)));
  TRY(refuse_non_finite_rows(rows));
  return rows;
}

Result<DuckdbRowTexts> read_upstream_row_texts(const EngineContext& ctx, const std::string& database,
                                               std::string_view relation, std::string_view message_column,
                                               std::function<void()> on_first_row) {
  return duckdb_query_row_texts(ctx, database, "SELECT * FROM " + quote_ident(relation), message_column,
                                std::move(on_first_row));
}

EngineError stream_body_error(std::string_view wrapper, std::string_view text) {
  if (text == kBodyCancelled) return EngineError::cancelled();
  return EngineError::query(std::string(wrapper) + ": " + std::string(text));
}

Result<void> spill_rows_untyped(const EngineContext& ctx, const std::string& database, std::string_view relation,
                                const std::vector<JsonValue>& rows) {
  return spill_rows_to_table(ctx.duckdb_bin, database, relation, rows, std::nullopt, ctx.cancel.get());
}

bool push_json_rows(std::string_view text, std::vector<JsonValue>& rows) {
  auto parsed = parse_json_text_exact(text);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return false;
  if (parsed->is_object()) {
    rows.emplace_back(std::move(*parsed));
    return true;
  }
  for (auto& element : *parsed) {
    if (element.is_object()) {
      rows.emplace_back(std::move(element));
    } else {
      Json row = Json::object();
      row["value"] = std::move(element);
      rows.emplace_back(std::move(row));
    }
  }
  return true;
}

std::string with_delivered_rows(std::string text, std::uint64_t delivered, DeliveryCut cut) {
  if (delivered == 0 && cut == DeliveryCut::Failure) return text;
  return fmt::format("{} ({} row(s) were delivered before the {})", text, delivered,
                     cut == DeliveryCut::Failure ? "failure" : "stop");
}

void note_stopped_delivery(const NativeCall& call, std::uint64_t delivered) {
  if (call.stop_note != nullptr)
    *call.stop_note = with_delivered_rows("what it wrote may be partial", delivered, DeliveryCut::Stop);
}

std::string row_json_text(const JsonValue& row) { return json_to_compact(row.get()); }

std::string value_message_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json_to_compact(value);
}

}  // namespace sorbel
