#include "engine/connectors/services/services_connectors.h"

#include <mutex>

#include "engine/connectors/services/services_executor_groups.h"

namespace sorbel {

namespace {

void bind_service_groups() {
  bind_rest_executors();
  bind_rest_sink_executors();
  bind_search_executors();
  bind_salesforce_executors();
  bind_dhis2_executors();
  bind_huggingface_executors();
  bind_sharepoint_executors();
  bind_redis_executors();
  bind_dynamodb_executors();
}

}  // namespace

void register_service_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_service_groups);
}

}  // namespace sorbel
