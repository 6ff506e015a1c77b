#include "engine/code/code_runtimes.h"

#include <mutex>

#include "engine/code/ai_classify.h"
#include "engine/code/ai_embed.h"
#include "engine/code/ai_llm.h"
#include "engine/exec/loop_native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_ai_llm", run_ai_llm);
  bind_native_executor("run_ai_classify", run_ai_classify);
  bind_native_executor("run_ai_embed", run_ai_embed);
}

}  // namespace

void register_code_runtimes() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
