#include "engine/connectors/services/dhis2_sink.h"
#include "engine/connectors/services/salesforce_bulk_query.h"
#include "engine/connectors/services/salesforce_bulk_sink.h"
#include "engine/connectors/services/salesforce_sink.h"
#include "engine/connectors/services/services_executor_groups.h"

namespace sorbel {

void bind_salesforce_executors() {
  bind_native_executor("run_salesforce_sink", run_salesforce_sink);
  bind_native_executor("run_dhis2_sink", run_dhis2_sink);
  bind_native_executor("run_salesforce_bulk_sink", run_salesforce_bulk_sink);
  bind_native_executor("run_salesforce_bulk_query", run_salesforce_bulk_query);
}

}  // namespace sorbel
