/*
 * Connects executor names to the functions that run the file stages, so that a stage can be
 * started by name. register_file_connectors is the entry point and runs bind_all at most once per
 * process. The names are plain strings that the compiler cannot check against anything, so each
 * has to match the name its stage kind uses.
 */
#include "engine/connectors/files/files_connectors.h"

#include <mutex>

#include "engine/connectors/files/avro_stages.h"
#include "engine/connectors/files/qvd/stages.h"
#include "engine/connectors/files/archive/stage.h"
#include "engine/connectors/files/file_operation.h"
#include "engine/connectors/files/lance_stages.h"
#include "engine/connectors/files/model_sink.h"
#include "engine/connectors/files/pixeltable_stages.h"
#include "engine/connectors/files/spool_source.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_avro_source", run_avro_source);
  bind_native_executor("run_avro_sink", run_avro_sink);
  bind_native_executor("read_qvd", read_qvd);
  bind_native_executor("write_qvd", write_qvd);
  bind_native_executor("run_ctl_file", run_ctl_file);
  bind_native_executor("run_model_sink", run_model_sink);
  bind_native_executor("run_archive_extract", run_archive_extract);
  bind_native_executor("run_lancedb_sink", run_lancedb_sink);
  bind_native_executor("run_lancedb_source", run_lancedb_source);
  bind_native_executor("run_vortex_sink", run_vortex_sink);
  bind_native_executor("run_vortex_source", run_vortex_source);
  bind_native_executor("run_pixeltable_sink", run_pixeltable_sink);
  bind_native_executor("run_pixeltable_source", run_pixeltable_source);
  bind_native_executor("run_spool_source", run_spool_source);
}

}  // namespace

void register_file_connectors() {
  // call_once lets several threads or callers register at the same time: one runs bind_all and the
  // others wait until it has finished, so nobody returns with half the names bound.
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
