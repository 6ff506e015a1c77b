#include "engine/connectors/services/services_executor_groups.h"

#include "engine/connectors/services/search/elastic_source.h"
#include "engine/connectors/services/search/manticore_stages.h"
#include "engine/connectors/services/search/vector_sources.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

void bind_search_executors() {
  bind_native_executor("run_elastic_source", run_elastic_source);
  bind_native_executor("run_manticore_source", run_manticore_source);
  bind_native_executor("run_manticore_sink", run_manticore_sink);
  bind_native_executor("run_qdrant_source", run_qdrant_source);
  bind_native_executor("run_weaviate_source", run_weaviate_source);
  bind_native_executor("run_milvus_source", run_milvus_source);
}

}  // namespace sorbel
