#pragma once
// The stages that reach databases through ODBC drivers: DB2, Teradata and Access files.
// Settings (as the node compiler stores them):
//   run_db2_source, run_teradata_source: {"node_id", "connection_string", "query", "batch_size"}
//   run_db2_sink: {"relation", "connection_string", "table", "mode", "schema" (text or null)}
//   run_teradata_sink: {"relation", "connection_string", "table", "write_mode", "database"}
//   run_access_source: {"node_id", "path", "table_name", "query", "password", "batch_size"}
//   run_access_sink: {"relation", "path", "table", "mode", "password"}

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

Result<std::string> run_db2_source(const NativeCall& call);
Result<std::string> run_db2_sink(const NativeCall& call);
Result<std::string> run_teradata_source(const NativeCall& call);
Result<std::string> run_teradata_sink(const NativeCall& call);
Result<std::string> run_access_source(const NativeCall& call);
Result<std::string> run_access_sink(const NativeCall& call);

}  // namespace sorbel
