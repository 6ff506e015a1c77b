#include "engine/connectors/databases/postgres/statement_sink.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/connectors/databases/postgres/upsert_sink.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

ExecSourceSettings exec_source_settings(const Json& s) {
  ExecSourceSettings out;
  if (auto it = s.find("setup_sql"); it != s.end() && it->is_string()) out.setup_sql = it->get<std::string>();
  out.function = "postgres_execute";
  if (auto it = s.find("function"); it != s.end() && it->is_string() && it->get<std::string>() == "mysql_execute")
    out.function = "mysql_execute";
  if (auto it = s.find("statements"); it != s.end() && it->is_array())
    for (const Json& st : *it)
      if (st.is_string()) out.statements.push_back(st.get<std::string>());
  return out;
}

Result<std::string> run_execsource_sink(const NativeCall& call) {
  const ExecSourceSettings s = exec_source_settings(call.settings.get());
  std::size_t executed = 0;
  for (const std::string& statement : s.statements) {
    if (call.ctx.cancelled()) return cancelled_error();
    TRY(run_duckdb_cli(call.ctx, call.database,
                       remote_execute_script(call.secrets_sql, s.setup_sql, s.function, statement), false));
    ++executed;
  }
  return fmt::format("executed {} statement(s) on the source server", executed);
}

}  // namespace sorbel
