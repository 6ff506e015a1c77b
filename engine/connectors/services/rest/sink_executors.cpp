#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/rest/sink.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

// The run loop lends the REST sink its cloud-storage secrets as the pre-read SQL, so that an
// upstream relation over cloud storage can be read by the sink's own DuckDB process.
Result<std::string> run_rest_sink_stage(const NativeCall& call) {
  TRY_ASSIGN(RestSinkSpec spec, rest_sink_spec_from_settings(call.settings.get()));
  return run_rest_sink(call.ctx, call.database, call.secrets_sql, spec);
}

}  // namespace

void bind_rest_sink_executors() { bind_native_executor("run_rest_sink", run_rest_sink_stage); }

}  // namespace sorbel
