/*
 * Fills the run loop's table of native executors with the functions for code, AI and external
 * steps, each under a string name. Registration is a single pass guarded by a once flag, and it
 * has to happen before a run looks up one of these names.
 */
#include "engine/code/code_runtimes.h"

#include <mutex>

#include "engine/code/git_source.h"
#include "engine/code/plugins/step.h"
#include "engine/code/shell_step.h"
#include "engine/code/dbt_step.h"
#include "engine/code/python_step.h"
#include "engine/code/ai/classify.h"
#include "engine/code/ai/embed.h"
#include "engine/code/ai/llm.h"
#include "engine/code/ai/chunk_step.h"
#include "engine/code/ai/dedupe_step.h"
#include "engine/code/jq/step.h"
#include "engine/code/ai/pii_step.h"
#include "engine/code/ai/text_search_step.h"
#include "engine/code/js/transform.h"
#include "engine/code/wasm_transform.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/stage_prewarm.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_shell_transform", run_shell_transform);
  bind_native_executor("run_git_source", run_git_source);
  bind_native_executor("run_plugin_component", run_plugin_component);
  bind_native_executor("run_python_transform", run_python_transform);
  bind_native_executor("run_dbt_transform", run_dbt_transform);
  // The prewarm is bound under the same name as the executor above it, so a rename has to change
  // both lines.
  bind_stage_prewarm("run_dbt_transform", dbt_parse_prewarm);
  bind_native_executor("run_ai_llm", run_ai_llm);
  bind_native_executor("run_ai_classify", run_ai_classify);
  bind_native_executor("run_ai_embed", run_ai_embed);
  bind_native_executor("run_ai_chunk", run_ai_chunk);
  bind_native_executor("run_ai_pii", run_ai_pii);
  bind_native_executor("run_jq_transform", run_jq_transform);
  bind_native_executor("run_ai_text_search", run_ai_text_search);
  bind_native_executor("run_ai_dedupe", run_ai_dedupe);
  bind_native_executor("run_js_transform", run_js_transform_stage);
  bind_native_executor("run_wasm_transform", run_wasm_transform_stage);
}

}  // namespace

void register_code_runtimes() {
  // The flag is shared by all callers. Concurrent calls wait until the first has finished binding,
  // so each caller returns to a full table; later calls do nothing.
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
