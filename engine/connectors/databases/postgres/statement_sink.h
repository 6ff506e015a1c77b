#pragma once
// snk.execsource ("Execute in Source"): runs the node's statements on an attached Postgres or
// MySQL server through postgres_execute / mysql_execute; no row passes through DuckDB.

#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct ExecSourceSettings {
  std::string setup_sql;  // loads the extension and attaches the server as sorbel_dst
  std::string function;   // "postgres_execute" or "mysql_execute"
  std::vector<std::string> statements;
  // Set where the server's DuckDB extension cannot be loaded: the statements go over the
  // family's own client ("postgres" or "mysql") with this connection text.
  bool layer = false;
  std::string family;
  std::string conninfo;
  std::uint64_t connect_timeout_s = 30;
};

ExecSourceSettings exec_source_settings(const Json& settings);

// Sends each statement in its own DuckDB run (the script of remote_execute_script), or, on the
// layer, over one connection of the family's client; the first failure ends the stage with the
// error unchanged (Cancelled when the run was cancelled).
// Summary: "executed {} statement(s) on the source server".
Result<std::string> run_execsource_sink(const NativeCall& call);

}  // namespace sorbel
