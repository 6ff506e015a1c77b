/*
 * Sends upstream rows through the JavaScript bridge as JSON texts and lands the objects that come
 * back. The stage entry decodes the settings, the middle function reads and lands, and
 * `js_transform_rows` does the crossing between them. Landing is the last step, so a script
 * failure or a cancel returns before any output row is written.
 */
#include "engine/code/js/transform.h"

#include <atomic>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/code/js/js_bridge/js_bridge.h"
#include "engine/code/js/values.h"
#include "engine/code/code_rows_frame.h"
#include "engine/code/code_rows_landing.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

Result<std::vector<JsonValue>> js_transform_rows(const std::string& script, const std::vector<JsonValue>& rows,
                                                 const std::atomic<bool>* cancel) {
  TRY_ASSIGN(const JsBridge* engine, bridge_table<JsBridge>("js"));
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  // 3000000000 crosses as the marker plus its digits and reaches the script as a BigInt; 5 stays a
  // plain number. Invalid UTF-8 is replaced, where a strict dump would throw.
  for (const JsonValue& row : rows)
    texts.push_back(mark_big_integers(row.get()).dump(-1, ' ', false, Json::error_handler_t::replace));
  JsRowsOutcome outcome = engine->transform_rows(script, texts, cancel);
  texts.clear();
  if (outcome.status == JsRowsOutcome::Status::Cancelled) return cancelled_error();
  if (outcome.status == JsRowsOutcome::Status::Failed) return query_error(std::move(outcome.error));
  std::vector<JsonValue> out;
  out.reserve(outcome.rows.size());
  for (const std::string& text : outcome.rows) {
    Json value;
    try {
      value = Json::parse(text);
    } catch (const Json::exception& e) {
      return query_error(fmt::format("js: result -> JSON: {}", e.what()));
    }
    revive_big_integers(value);
    // The bridge itself refuses null, undefined and results without JSON text; an array or a
    // number gets this far, and one such row fails the whole call.
    if (!value.is_object()) {
      return query_error(fmt::format("js: transform must return an object, got: {}",
                                     value.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    out.emplace_back(std::move(value));
  }
  return out;
}

Result<std::string> run_js_transform(const EngineContext& ctx, const std::string& database,
                                     const CodeStepSpec& spec) {
  TRY_ASSIGN(auto read, read_typed_rows_or_land_empty(ctx, database, spec.upstream, spec.node_id));
  // The script is not even evaluated here, so a syntax error in it goes unreported.
  if (!read) return fmt::format("code.javascript: 0 upstream rows -> {}", spec.node_id);
  std::vector<JsonValue> rows = std::move(read->rows);
  const std::atomic<bool>* cancel = ctx.cancel.get();
  TRY_ASSIGN(std::vector<JsonValue> out, js_transform_rows(spec.code, rows, cancel));
  // Frees the input before landing; `read->columns` stays usable because only the rows were moved
  // out.
  rows.clear();
  rows.shrink_to_fit();
  TRY(land_code_rows(ctx, database, spec.node_id, "code.javascript", read->columns, out));
  return fmt::format("code.javascript: transformed {} row(s) into {}", out.size(), spec.node_id);
}

Result<std::string> run_js_transform_stage(const NativeCall& call) {
  TRY_ASSIGN(CodeStepSpec spec, code_step_spec_from_json(call.settings.get()));
  return run_js_transform(call.ctx, call.database, spec);
}

}  // namespace sorbel
