#include "engine/connectors/services/salesforce/bulk_query.h"
#include "engine/connectors/services/salesforce/bulk_sink.h"
#include "engine/connectors/services/salesforce/sink.h"
#include "engine/connectors/services/services_executor_groups.h"

namespace sorbel {

void bind_salesforce_executors() {
  bind_native_executor("run_salesforce_sink", run_salesforce_sink);
  bind_native_executor("run_salesforce_bulk_sink", run_salesforce_bulk_sink);
  bind_native_executor("run_salesforce_bulk_query", run_salesforce_bulk_query);
}

}  // namespace sorbel
