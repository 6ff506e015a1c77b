#include "console/editor/command_bridge.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/command.h"
// Command families, one header each:
#include "console/editor/analysis_commands.h"
#include "console/editor/catalog_commands.h"
#include "console/editor/connection_commands.h"
#include "console/editor/plan_commands.h"
#include "console/editor/run_commands.h"
#include "console/editor/schedule_commands.h"
#include "console/editor/status_commands.h"
#include "console/editor/watermark_commands.h"

// (end of command families)

namespace sorbel {
namespace {

ConsoleResponse editor_ping(const EditorCommandCall&) { return answer_json(Json("pong")); }

struct EditorCommandRow {
  std::string_view name;
  EditorCommandHandler run;
};

// Every command, tested in this order. Names are unique, so the order only fixes where each
// family is listed.
constexpr auto kEditorCommands = std::to_array<EditorCommandRow>({
    {"ping", editor_ping},
    // Schedules, cancelling, connection sealing, runs and their history, watermarks and plans:
    {"schedule_list", editor_schedule_list},
    {"schedule_upsert", editor_schedule_upsert},
    {"schedule_delete", editor_schedule_delete},
    {"cancel_pipeline", editor_cancel_pipeline},
    {"connection_encrypt_payload", editor_connection_encrypt_payload},
    {"connection_decrypt_payload", editor_connection_decrypt_payload},
    {"run_pipeline", editor_run_pipeline},
    {"settings_load_context_vars", editor_settings_load_context_vars},
    {"run_history", editor_run_history},
    {"watermark_list", editor_watermark_list},
    {"watermark_set", editor_watermark_set},
    {"watermark_clear", editor_watermark_clear},
    {"plans_list", editor_plans_list},
    {"plans_save", editor_plans_save},
    {"plans_delete", editor_plans_delete},

    // (end of schedules ... plans)
    //
    // Compile, analysis, components, completion, pipeline-from-SQL, lineage, trust, catalog,
    // bootstrap and engine status:
    {"compile_pipeline", editor_compile_pipeline},
    {"analyze_node_sql", editor_analyze_node_sql},
    {"external_components", editor_external_components},
    {"complete_node_sql", editor_complete_node_sql},
    {"pipeline_from_sql", editor_pipeline_from_sql},
    {"pipeline_column_lineage", editor_pipeline_column_lineage},
    {"pipeline_trust_report", editor_pipeline_trust_report},
    {"workspace_catalog", editor_workspace_catalog},
    {"workspace_catalog_rebuild", editor_workspace_catalog_rebuild},
    {"workspace_catalog_annotate", editor_workspace_catalog_annotate},
    {"workspace_catalog_inspect", editor_workspace_catalog_inspect},
    {"web_bootstrap", editor_web_bootstrap},
    {"engine_status", editor_engine_status},

    // (end of compile ... engine status)
});

}  // namespace

ConsoleResponse dispatch_editor_command(WebEditorState& state, const ConsoleIdentity& caller,
                                        std::string_view command, std::string_view body) {
  for (const EditorCommandRow& row : kEditorCommands)
    if (row.name == command) return row.run(EditorCommandCall{state, caller, body});
  return answer_json_error("404 Not Found", fmt::format("unknown command: {}", command));
}

}  // namespace sorbel
