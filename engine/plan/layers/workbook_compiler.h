#pragma once
// The engine's own layer for xlsx workbooks (src.excel, snk.excel) where DuckDB's excel
// extension cannot be loaded here (extension_route.h). Where it can, both compile to the SQL
// their readers write, unchanged. Otherwise they compile to the same SQL stage on functions our
// `duckdb` program registers itself (duckdb-shell/functions/sorbel_functions.h), without the extension's
// LOAD:
//
// - src.excel: every read_xlsx(...) call becomes sorbel_read_xlsx(...), with the same arguments,
//   which gives the rows, column names and types read_xlsx gives;
// - snk.excel: the COPY's format 'xlsx' becomes 'sorbel_xlsx', and its rows reach the writer as
//   one STRUCT per row (`SELECT r FROM relation AS r`), whose field names are the header.

#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

Result<PlanStage> compile_excel_source(const NodeCompileArgs& args);
Result<PlanStage> compile_excel_sink(const NodeCompileArgs& args);

// `sql` with every call of the function `from` (a word followed by "(", outside strings,
// quoted names and comments, ASCII case ignored) calling `to` instead.
std::string rename_sql_function(std::string_view sql, std::string_view from, std::string_view to);

}  // namespace sorbel
