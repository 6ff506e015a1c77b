/*
 * Moves rows between DuckDB and Cassandra in both directions. The sink reads the whole relation as
 * JSON rows, takes the columns from the first row and sends one INSERT per row. The source pages
 * through a query, pushes each row into a spill and loads that into a table after the last page.
 * Each run creates its own CqlRuntime before opening a session on it, so the runtime outlives the
 * session. The read and write helpers report failures as plain texts, which the two run functions
 * turn into errors.
 */
#include "engine/connectors/databases/cassandra/stages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"
#include "engine/base/files/private_dir.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/databases/cassandra/values.h"
#include "engine/connectors/databases/sql_literals.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/plan/compilers/databases/driver_compiler.h"

namespace sorbel {

namespace {

// Absent, non-string and empty members all count as not set, so an empty user or password means
// that no login is offered.
std::optional<std::string> optional_text_of(const Json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A value that is not an integer from 1 to 4,294,967,295 gives the fallback. Without the upper
// bound, 4,294,967,296 would be cut to 32 bits and become a limit of 0.
std::uint32_t limit_of(const Json& s, const char* key, std::uint32_t fallback) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_number_integer()) return fallback;
  const std::int64_t v = it->get<std::int64_t>();
  return v > 0 && v <= UINT32_MAX ? static_cast<std::uint32_t>(v) : fallback;
}

CqlLimits limits_of(const Json& s) {
  CqlLimits limits;
  // The field's own default serves as the fallback, so CqlLimits stays the one place that sets it.
  limits.connect_ms = limit_of(s, "connect_timeout_ms", limits.connect_ms);
  limits.request_ms = limit_of(s, "request_timeout_ms", limits.request_ms);
  return limits;
}

std::expected<CqlSession, std::string> open_session(CqlRuntime& runtime, const std::string& contact_points,
                                                    const std::optional<std::string>& user,
                                                    const std::optional<std::string>& password,
                                                    const CqlLimits& limits) {
  const std::vector<std::string> points = cql_contact_points(contact_points);
  auto session = CqlSession::open(runtime, points, cassandra_login(user, password), limits);
  if (!session) return std::unexpected("connect: " + session.error());
  return session;
}

}  // namespace

CassandraSinkSettings cassandra_sink_settings(const Json& s) {
  CassandraSinkSettings out;
  out.relation = json_member_text(s, "relation");
  out.contact_points = json_member_text(s, "contact_points");
  out.keyspace = json_member_text(s, "keyspace");
  out.table = json_member_text(s, "table");
  out.user = optional_text_of(s, "user");
  out.password = optional_text_of(s, "password");
  if (auto it = s.find("batch_size"); it != s.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
    out.batch_size = it->get<std::uint64_t>();
  out.limits = limits_of(s);
  return out;
}

CassandraSourceSettings cassandra_source_settings(const Json& s) {
  CassandraSourceSettings out;
  // The source writes to a table named after its own node, hence "node_id" where the sink reads
  // "relation".
  out.relation = json_member_text(s, "node_id");
  out.contact_points = json_member_text(s, "contact_points");
  out.query = json_member_text(s, "query");
  out.user = optional_text_of(s, "user");
  out.password = optional_text_of(s, "password");
  out.keyspace = optional_text_of(s, "keyspace");
  out.limits = limits_of(s);
  return out;
}

std::optional<CqlLogin> cassandra_login(const std::optional<std::string>& user,
                                        const std::optional<std::string>& password) {
  // Both parts are needed. With only one set the session opens without a login, which works until
  // a server asks for one.
  if (!user || !password) return std::nullopt;
  return CqlLogin{*user, *password};
}

// The values follow the order of columns, so column_list must be built in that same order. With
// columns a and b, a row {"a": 1} has its b rendered from a JSON null, and a key that is not in
// columns is left out.
std::string cassandra_insert_statement(const std::string& target, const std::string& column_list,
                                       const std::vector<std::string>& columns, const Json& row) {
  // Gives value something to point at when the row lacks the column.
  static const Json kNull = nullptr;
  std::vector<std::string> literals;
  literals.reserve(columns.size());
  for (const std::string& c : columns) {
    const Json* value = &kNull;
    if (row.is_object())
      if (auto it = row.find(c); it != row.end()) value = &*it;
    literals.push_back(render_sql_literal(*value, std::nullopt, LiteralDialect::Cql));
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", target, column_list, fmt::join(literals, ", "));
}

std::expected<std::uint64_t, std::string> cassandra_write_rows(
    CqlRuntime& runtime, const CassandraSinkSettings& settings, const std::vector<JsonValue>& rows,
    const std::atomic<bool>* cancel, const std::vector<std::string>& columns, const std::string& target,
    const std::string& column_list) {
  auto session = open_session(runtime, settings.contact_points, settings.user, settings.password, settings.limits);
  if (!session) return std::unexpected(session.error());
  std::uint64_t count = 0;
  // Each row waits for its answer before the next is sent, and nothing is rolled back: if the
  // third of five rows fails or a cancel is seen before it, the first two stay inserted and the
  // error carries no count.
  for (const JsonValue& row : rows) {
    if (cancel != nullptr && cancel->load()) return std::unexpected(std::string("cancelled"));
    auto done = session->query(cassandra_insert_statement(target, column_list, columns, row.get()), CqlQueryOptions{});
    if (!done) return std::unexpected("insert: " + done.error());
    ++count;
  }
  return count;
}

// On success the spill has been moved from, so the caller must not use it afterwards. The keyspace
// has to be selected before the first page, because USE applies to the statements that follow on
// the same connection.
std::expected<std::uint64_t, std::string> cassandra_read_rows(CqlRuntime& runtime,
                                                              const CassandraSourceSettings& settings, Spill& spill,
                                                              const EngineContext& ctx, const std::string& database) {
  auto session = open_session(runtime, settings.contact_points, settings.user, settings.password, settings.limits);
  if (!session) return std::unexpected(session.error());
  if (settings.keyspace) {
    // Unquoted, so that the server folds the name's case as CQL does; the executor has checked
    // that it is a plain name.
    auto used = session->query("USE " + *settings.keyspace, CqlQueryOptions{});
    if (!used) return std::unexpected("query: USE " + *settings.keyspace + ": " + used.error());
  }

  CqlQueryOptions options;
  options.page_size = kCassandraPageSize;
  std::uint64_t count = 0;
  for (;;) {
    auto page = session->query(settings.query, options);
    if (!page) return std::unexpected("query: " + page.error());
    // Kind 2 is a Rows result. A statement that yields another kind is refused here, but the
    // server has already run it by then.
    if (page->kind != 2)
      return std::unexpected(
          fmt::format("query: the statement returned no rows (a {} result)", cql_result_kind_name(page->kind)));
    for (std::size_t r = 0; r < page->row_count; ++r) {
      Json row = Json::object();
      for (std::size_t c = 0; c < page->columns.size(); ++c) {
        const CqlColumn& column = page->columns[c];
        auto value = cql_value_to_json(column.type, page->cell(r, c));
        // count covers all pages and is raised after the push, so count + 1 is the row's number
        // from 1: with 5,000 rows already stored, an error in the next one names row 5001.
        if (!value) return std::unexpected(fmt::format("row {}: column {}: {}", count + 1, column.name, value.error()));
        // A name given twice keeps its first place and the later value.
        row[column.name] = std::move(*value);
      }
      if (auto pushed = spill_push_row(spill, row); !pushed)
        return std::unexpected("write row: " + pushed.error().display());
      ++count;
    }
    // A page without a paging state is the last one. The cancel flag is read only when another
    // page would follow; from here on the finishing step gets the flag itself.
    if (!page->paging_state) break;
    if (ctx.cancelled()) return std::unexpected(std::string("cancelled"));
    // The same statement is sent again with the server's token, which makes it continue after this
    // page; without the token it would start over.
    options.paging_state = std::move(page->paging_state);
  }
  // The table is loaded only here, so a failure while paging does not reach this step.
  if (auto finished =
          spill_finish_into_table(std::move(spill), ctx.duckdb_bin, database, settings.relation, ctx.cancel.get());
      !finished)
    return std::unexpected("finalize: " + finished.error().display());
  return count;
}

Result<std::string> run_cassandra_sink(const NativeCall& call) {
  const CassandraSinkSettings s = cassandra_sink_settings(call.settings.get());
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database, fmt::format("SELECT * FROM {}", quote_ident(s.relation))));
  // Returns before connecting: with no first row there would be no column names to build a
  // statement from.
  if (rows.empty()) return fmt::format("cassandra: 0 rows to insert into {}.{}", s.keyspace, s.table);
  if (!rows.front().get().is_object()) return query_error("cassandra: upstream rows aren't JSON objects");
  std::vector<std::string> columns;
  std::vector<std::string> quoted;
  // The first row fixes the columns for all rows. The plain names look values up in each row, the
  // quoted ones go into the statement, and both lists are filled in step so that their order
  // agrees.
  for (const auto& item : rows.front().get().items()) {
    columns.push_back(item.key());
    quoted.push_back(quote_ident(item.key()));
  }
  const std::string column_list = fmt::format("{}", fmt::join(quoted, ", "));
  // The two names are quoted separately, since quoting them together would make the dot part of
  // one name. Quoted names keep their case in CQL, unlike the source's keyspace.
  const std::string target = quote_ident(s.keyspace) + "." + quote_ident(s.table);

  auto runtime = CqlRuntime::create();
  if (!runtime) return query_error("cassandra: async runtime: " + runtime.error());
  auto written = cassandra_write_rows(*runtime, s, rows, call.ctx.cancel.get(), columns, target, column_list);
  if (!written) {
    // The text is compared whole. It cannot be mistaken for a failure, because the other errors of
    // cassandra_write_rows start with "connect: " or "insert: ".
    if (written.error() == "cancelled") return cancelled_error();
    return query_error("cassandra sink: " + written.error());
  }
  return fmt::format("cassandra: inserted {} rows into {}.{}", *written, s.keyspace, s.table);
}

Result<std::string> run_cassandra_source(const NativeCall& call) {
  const CassandraSourceSettings s = cassandra_source_settings(call.settings.get());
  // Has to come before cassandra_read_rows, which puts the name unquoted into a USE statement.
  if (s.keyspace && !is_plain_cql_name(*s.keyspace))
    return config_error(cql_plain_name_refusal("cassandra source", "keyspace", *s.keyspace));
  auto runtime = CqlRuntime::create();
  if (!runtime) return query_error("cassandra: async runtime: " + runtime.error());
  TRY_ASSIGN(Spill spill, spill_create(s.relation, std::nullopt, run_private_folder(call.database)));
  auto landed = cassandra_read_rows(*runtime, s, spill, call.ctx, call.database);
  if (!landed) {
    if (landed.error() == "cancelled") return cancelled_error();
    return query_error("cassandra source: " + landed.error());
  }
  return fmt::format("cassandra: materialized {} rows into {}", *landed, s.relation);
}

}  // namespace sorbel
