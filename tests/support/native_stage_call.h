#pragma once
// Calling one native executor the way the run loop does, and reading the run database back:
// the core of the stage fixtures of the executor tests.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/plan_stage.h"

namespace sorbel::testing_support {

// Runs the executor bound for `kind` with `settings`, as the stage of node `relation`; an Other
// error when no executor is bound for the kind. `stop_note` receives what the executor says a
// stop left (NativeCall::stop_note).
inline Result<std::string> call_native_kind(const EngineContext& ctx, const std::string& database,
                                            std::string_view kind, const Json& settings,
                                            const std::string& relation, std::string_view secrets = {},
                                            std::string_view workspace = {}, std::string_view run_id = {},
                                            std::string* stop_note = nullptr) {
  const NativeKind* row = find_native_kind(kind);
  if (row == nullptr || native_executor(*row) == nullptr)
    return std::unexpected(EngineError::other("no executor bound for " + std::string(kind)));
  JsonValue boxed(settings);
  PlanStage stage;
  stage.node_id = relation;
  NativeCall native{ctx, database, secrets, stage, boxed, relation, nullptr, nullptr, nullptr};
  native.workspace = workspace;
  native.run_id = run_id;
  native.stop_note = stop_note;
  return native_executor(*row)(native);
}

// The rows of `sql` on `database` as a JSON array, or the error text as a JSON string.
inline Json query_rows_json(const std::filesystem::path& duckdb, const std::string& database,
                            const std::string& sql) {
  auto r = duckdb_query_json_rows(new_run_handle(duckdb), database, sql);
  if (!r) return Json("error: " + r.error().display());
  Json out = Json::array();
  for (const auto& row : *r) out.push_back(row.get());
  return out;
}

}  // namespace sorbel::testing_support
