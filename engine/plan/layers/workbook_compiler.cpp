/*
 * Compiles workbook reads and writes by letting the ordinary SQL and sink compilers build the
 * stage, then editing its SQL text to call the engine's own reader and format. Both entry points
 * return the ordinary stage untouched unless the route is Layer. The edits depend on the exact
 * text those compilers produce.
 */
#include "engine/plan/layers/workbook_compiler.h"

#include <fmt/format.h>

#include "engine/base/sql/lexer.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/compilers/sink_compiler.h"
#include "engine/plan/compilers/sql_stage_compiler.h"
#include "engine/plan/layers/layered_stage.h"

namespace sorbel {

namespace {

bool layered(const NodeCompileArgs& args) {
  return node_extension_route(args.component_id, args.props).route == ExtensionRoute::Layer;
}

}  // namespace

// Copies the SQL token by token, so the tokens must cover it without gaps. A name used without "("
// stays: read_xlsx ('a') is renamed, a column read_xlsx is not.
std::string rename_sql_function(std::string_view sql, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(sql.size());
  const std::vector<SqlToken> tokens = sql_tokens(sql);
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const SqlToken& t = tokens[k];
    const std::string_view text = sql.substr(t.begin, t.end - t.begin);
    // A call: the name, blanks, then "(".
    std::size_t after = k + 1;
    while (after < tokens.size() && tokens[after].kind == SqlTokenKind::Space) ++after;
    const bool call = after < tokens.size() && tokens[after].kind == SqlTokenKind::Symbol && sql[tokens[after].begin] == '(';
    out.append(t.kind == SqlTokenKind::Word && call && iequals_ascii(text, from) ? to : text);
  }
  return out;
}

Result<PlanStage> compile_excel_source(const NodeCompileArgs& args) {
  if (!layered(args)) return compile_sql_stage(args);
  TRY_ASSIGN(PlanStage stage, compile_sql_stage(args_with_props(args, args.props)));
  stage.sql = rename_sql_function(stage.sql, "read_xlsx", "sorbel_read_xlsx");
  return stage;
}

Result<PlanStage> compile_excel_sink(const NodeCompileArgs& args) {
  if (!layered(args)) return compile_sink_stage(args);
  TRY_ASSIGN(PlanStage stage, compile_sink_stage(args_with_props(args, args.props)));
  // The sink's statement is "COPY (SELECT * FROM <relation>) TO '<path>' (FORMAT 'xlsx', ...)".
  const std::string relation = stage.input_relation.value_or(stage.main_input.value_or(""));
  const std::string select = fmt::format("(SELECT * FROM {}) TO '", quote_ident(relation));
  const std::size_t at = stage.sql.find(select);
  // Searching from the end takes the last match, so the same text earlier in the path is not
  // mistaken for the options.
  const std::size_t format = stage.sql.rfind("(FORMAT 'xlsx'");
  if (relation.empty() || at == std::string::npos || format == std::string::npos || format < at)
    return config_error(compile_error_text(args.node, args.component_id, "the workbook write could not be compiled"));
  // The later position is edited first; the longer format name would otherwise leave its offset
  // stale.
  stage.sql.replace(format, std::string_view("(FORMAT 'xlsx'").size(), "(FORMAT 'sorbel_xlsx'");
  // The 5 characters left out are " TO '", which must stay before the path.
  stage.sql.replace(at, select.size() - 5,
                    fmt::format("(SELECT sorbel_row FROM {} AS sorbel_row)", quote_ident(relation)));
  return stage;
}

}  // namespace sorbel
