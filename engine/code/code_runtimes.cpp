#include "engine/code/code_runtimes.h"

#include <mutex>

#include "engine/code/chunk_step.h"
#include "engine/code/dedupe_step.h"
#include "engine/code/jq_step.h"
#include "engine/code/pii_step.h"
#include "engine/code/text_search_step.h"
#include "engine/exec/loop_native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_ai_chunk", run_ai_chunk);
  bind_native_executor("run_ai_pii", run_ai_pii);
  bind_native_executor("run_jq_transform", run_jq_transform);
  bind_native_executor("run_ai_text_search", run_ai_text_search);
  bind_native_executor("run_ai_dedupe", run_ai_dedupe);
}

}  // namespace

void register_code_runtimes() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
