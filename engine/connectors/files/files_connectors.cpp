#include "engine/connectors/files/files_connectors.h"

#include <mutex>

#include "engine/connectors/files/avro_stages.h"
#include "engine/connectors/files/qvd_stages.h"
#include "engine/exec/loop_native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_avro_source", run_avro_source);
  bind_native_executor("run_avro_sink", run_avro_sink);
  bind_native_executor("read_qvd", read_qvd);
  bind_native_executor("write_qvd", write_qvd);
}

}  // namespace

void register_file_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
