#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/redis/stages.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/stage_prewarm.h"

namespace sorbel {

void bind_redis_executors() {
  bind_native_executor("run_redis_sink", run_redis_sink);
  bind_folded_view_reader("run_redis_sink", true);
  bind_stage_row_stream("run_redis_sink");
  bind_native_executor("run_redis_source", run_redis_source);
}

}  // namespace sorbel
