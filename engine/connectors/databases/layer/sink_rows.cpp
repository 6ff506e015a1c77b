#include "engine/connectors/databases/layer/sink_rows.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "engine/base/sql/text.h"
#include "engine/connectors/databases/layer/sink_rules.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

LayerSinkRows::LayerSinkRows(std::string family, RowFolder folder, RowPipe pipe)
    : family_(std::move(family)), folder_(std::move(folder)), pipe_(std::move(pipe)) {}

Result<std::unique_ptr<LayerSinkRows>> LayerSinkRows::start(const NativeCall& call, std::string family,
                                                            std::string_view node_id, std::string_view relation,
                                                            std::string_view select, std::string_view options) {
  TRY_ASSIGN(RowFolder folder, RowFolder::create(call, node_id));
  TRY_ASSIGN(RowPipe pipe, RowPipe::create(folder.path() / "rows.pipe"));
  std::unique_ptr<LayerSinkRows> rows(new LayerSinkRows(std::move(family), std::move(folder), std::move(pipe)));
  std::string copy = fmt::format("{}COPY (SELECT {} FROM {}) TO '{}' ({}, RETURN_FILES true, USE_TMP_FILE false);",
                                 native_session_preamble(call), select, quote_ident(std::string(relation)),
                                 escape_sql_literal(rows->pipe_.path().string()), options);
  rows->duckdb_.emplace(DuckdbBeside::start(
      call.ctx, call.database, [database = call.database, copy = std::move(copy)](const EngineContext& ctx) {
        return duckdb_query_json_rows(ctx, database, copy);
      }));
  TRY_ASSIGN(rows->first_, rows->read());
  return rows;
}

Result<std::string_view> LayerSinkRows::read() {
  TRY_ASSIGN(const std::string_view piece, pipe_.read([this] { return duckdb_->done(); }));
  if (!piece.empty()) return piece;
  ended_ = true;
  TRY_ASSIGN(const std::vector<JsonValue> copied, duckdb_->wait());
  TRY_ASSIGN(rows_, copied_rows_count(family_, copied));
  return piece;
}

Result<std::string_view> LayerSinkRows::next() {
  if (!first_handed_) {
    first_handed_ = true;
    return first_;
  }
  if (rows_) return std::string_view();
  if (ended_) return query_error(fmt::format("{}: DuckDB's copy of the rows to write failed", family_));
  return read();
}

}  // namespace sorbel
