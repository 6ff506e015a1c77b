#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/dynamodb_source.h"
#include "engine/connectors/services/redis_stages.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_store_executors() {
  bind_native_executor("run_redis_sink", run_redis_sink);
  bind_native_executor("run_redis_source", run_redis_source);
  bind_native_executor("run_dynamodb_source", run_dynamodb_source);
}

}  // namespace sorbel
