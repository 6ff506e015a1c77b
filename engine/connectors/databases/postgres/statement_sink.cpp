/*
 * Turns the stage's JSON settings into a plain struct, then runs its statements in list order by
 * one of two routes. The layer flag picks the route: one client connection shared by the whole
 * list, or a separate DuckDB script for each statement. Both routes check for cancellation before
 * each statement, stop at the first error and report the same summary text, so callers cannot tell
 * them apart by it.
 */
#include "engine/connectors/databases/postgres/statement_sink.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/connectors/databases/mysql/client.h"
#include "engine/connectors/databases/postgres/client.h"
#include "engine/connectors/databases/postgres/upsert_sink.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

// A missing key or a value of the wrong JSON type is not an error: the field keeps its default, so
// a negative connect_timeout_s leaves 30.
ExecSourceSettings exec_source_settings(const Json& s) {
  ExecSourceSettings out;
  if (auto it = s.find("setup_sql"); it != s.end() && it->is_string()) out.setup_sql = it->get<std::string>();
  out.function = "postgres_execute";
  // Any other function name falls back to postgres_execute.
  if (auto it = s.find("function"); it != s.end() && it->is_string() && it->get<std::string>() == "mysql_execute")
    out.function = "mysql_execute";
  // Entries that are not strings are dropped, so ["a", 5, "b"] runs, and counts, two statements.
  if (auto it = s.find("statements"); it != s.end() && it->is_array())
    for (const Json& st : *it)
      if (st.is_string()) out.statements.push_back(st.get<std::string>());
  if (auto it = s.find("layer"); it != s.end() && it->is_boolean()) out.layer = it->get<bool>();
  if (auto it = s.find("family"); it != s.end() && it->is_string()) out.family = it->get<std::string>();
  if (auto it = s.find("conninfo"); it != s.end() && it->is_string()) out.conninfo = it->get<std::string>();
  if (auto it = s.find("connect_timeout_s"); it != s.end() && it->is_number_unsigned())
    out.connect_timeout_s = it->get<std::uint64_t>();
  return out;
}

namespace {

// The statements over the server's own client: one connection, each statement in turn.
Result<std::size_t> execute_on_layer(const NativeCall& call, const ExecSourceSettings& s) {
  constexpr auto kLimit = std::chrono::hours(1);
  const std::atomic<bool>* cancel = call.ctx.cancel.get();
  std::size_t executed = 0;
  if (s.family == "mysql") {
    TRY_ASSIGN(MyConnection conn, MyConnection::open(s.conninfo, s.connect_timeout_s, 3600, "snk.execsource", cancel));
    for (const std::string& statement : s.statements) {
      if (call.ctx.cancelled()) return cancelled_error();
      TRY(conn.execute(statement, kLimit));
      ++executed;
    }
    return executed;
  }
  // Every family except "mysql", the empty one included, lands here. The connection opens before
  // the loop, so an unreachable server fails even an empty list.
  TRY_ASSIGN(PgConnection conn, PgConnection::open(s.conninfo, s.connect_timeout_s, "snk.execsource", cancel));
  for (const std::string& statement : s.statements) {
    if (call.ctx.cancelled()) return cancelled_error();
    TRY(conn.query(statement, kLimit));
    ++executed;
  }
  return executed;
}

}  // namespace

Result<std::string> run_execsource_sink(const NativeCall& call) {
  const ExecSourceSettings s = exec_source_settings(call.settings.get());
  if (s.layer) {
    TRY_ASSIGN(const std::size_t executed, execute_on_layer(call, s));
    return fmt::format("executed {} statement(s) on the source server", executed);
  }
  std::size_t executed = 0;
  for (const std::string& statement : s.statements) {
    if (call.ctx.cancelled()) return cancelled_error();
    // The setup text is passed again each time, because no DuckDB run carries over to the next
    // statement.
    TRY(run_duckdb_cli(call.ctx, call.database,
                       remote_execute_script(call.secrets_sql, s.setup_sql, s.function, statement), false));
    ++executed;
  }
  return fmt::format("executed {} statement(s) on the source server", executed);
}

}  // namespace sorbel
