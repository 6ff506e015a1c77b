/*
 * Opens a libpq connection and runs SQL text on it, returning the values as text. The heap-held
 * State keeps the connection, the message prefix, the secrets and the cancel flag together;
 * libpq's messages leave only through State::error, which screens them. A query is sent without
 * waiting for its result, then polled in short steps so that the cancel flag and the time limit
 * are noticed, and its results are read until none is left, as libpq requires before the next
 * query.
 */
#include "engine/connectors/databases/postgres_client.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include "engine/base/sql_text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

using PgClock = std::chrono::steady_clock;

}  // namespace

// A row out of range, an unknown column and an SQL NULL all give nullopt, so a caller cannot tell
// them apart. Of two columns with the same name the first wins.
std::optional<std::string> PgRows::value(std::size_t row, std::string_view column) const {
  if (row >= rows.size()) return std::nullopt;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == column) return i < rows[row].size() ? rows[row][i] : std::nullopt;
  }
  return std::nullopt;
}

struct PgConnection::State {
  PGconn* conn = nullptr;
  std::string prefix;
  std::vector<std::string> secrets;  // texts screened out of every message
  // Not owned and may be null, which means no cancellation; otherwise the flag must outlive the
  // connection.
  const std::atomic<bool>* cancel = nullptr;

  ~State() {
    if (conn != nullptr) PQfinish(conn);
  }

  // libpq's message, trimmed, with every secret replaced.
  std::string screened(std::string_view message) const {
    std::string text(trim_view(message));
    // The order counts: open stores the whole connection text before the password, so a message
    // quoting all of it is replaced in one piece. With the password replaced first, the full text
    // would no longer match.
    for (const std::string& s : secrets)
      if (!s.empty()) replace_all(text, s, "***");
    return text;
  }

  EngineError error(std::string_view message) const {
    return EngineError::query(fmt::format("{}: {}", prefix, screened(message)));
  }

  // Only asks the server to stop: the query still ends with a result of its own, which the caller
  // has to read.
  void cancel_running() {
    if (PGcancel* c = PQgetCancel(conn)) {
      char buf[256];
      (void)PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
  }
};

// These members are defined here because unique_ptr needs the complete State to destroy it. A
// moved-from connection holds no State and must not be queried.
PgConnection::PgConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;
PgConnection::~PgConnection() = default;

Result<PgConnection> PgConnection::open(std::string_view conninfo, std::uint64_t connect_timeout_s,
                                        std::string prefix, const std::atomic<bool>* cancel) {
  auto state = std::make_unique<State>();
  state->prefix = std::move(prefix);
  state->cancel = cancel;
  std::string text(conninfo);
  state->secrets.push_back(text);
  // The parse is only to learn the password, so that no later message can show it; its own
  // error would quote pieces of the connection text, so it is never passed on.
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &parse_error);
  if (options == nullptr) {
    if (parse_error != nullptr) PQfreemem(parse_error);
    return std::unexpected(EngineError::config(fmt::format(
        "{}: the connection settings could not be read - check connString and connParams",
        state->prefix)));
  }
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && std::string_view(o->keyword) == "password") state->secrets.push_back(o->val);
  }
  PQconninfoFree(options);

  // Keywords are applied in order and the expanded connection text comes last, so a
  // connect_timeout it names wins over the default.
  std::string timeout = std::to_string(connect_timeout_s);
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), text.c_str(), nullptr};
  state->conn = PQconnectdbParams(keys, values, 1);
  if (state->conn == nullptr) return std::unexpected(state->error("out of memory"));
  if (PQstatus(state->conn) != CONNECTION_OK) {
    return std::unexpected(state->error(PQerrorMessage(state->conn)));
  }
  // Zero keeps the connection blocking, so PQsendQuery hands over the whole statement and query
  // needs no flush loop.
  if (PQsetnonblocking(state->conn, 0) != 0) return std::unexpected(state->error(PQerrorMessage(state->conn)));
  return PgConnection(std::move(state));
}

Result<PgRows> PgConnection::query(std::string_view sql, std::chrono::milliseconds limit) {
  State& s = *state_;
  std::string statement(sql);
  if (PQsendQuery(s.conn, statement.c_str()) != 1) return std::unexpected(s.error(PQerrorMessage(s.conn)));
  const auto deadline = PgClock::now() + limit;
  while (PQisBusy(s.conn)) {
    if (s.cancel != nullptr && s.cancel->load()) {
      s.cancel_running();
      while (PGresult* r = PQgetResult(s.conn)) PQclear(r);
      return std::unexpected(EngineError::cancelled());
    }
    if (PgClock::now() >= deadline) {
      s.cancel_running();
      while (PGresult* r = PQgetResult(s.conn)) PQclear(r);
      return std::unexpected(EngineError::query(fmt::format(
          "{}: the server did not answer within {} s", s.prefix,
          std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
    pollfd fd{PQsocket(s.conn), POLLIN, 0};
    // Waking at least every 100 ms lets the loop look at the flag and the deadline again while the
    // server is silent.
    int ready = ::poll(&fd, 1, 100);
    if (ready < 0 && errno != EINTR) return std::unexpected(s.error("poll failed"));
    if (PQconsumeInput(s.conn) != 1) return std::unexpected(s.error(PQerrorMessage(s.conn)));
  }
  PgRows out;
  std::optional<EngineError> failure;
  while (PGresult* r = PQgetResult(s.conn)) {
    ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK) {
      int cols = PQnfields(r);
      int rows = PQntuples(r);
      // When the text holds several statements, each result with rows replaces the one before, so
      // the last one is returned.
      out.columns.clear();
      for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(r, c));
      out.rows.clear();
      out.rows.reserve(static_cast<std::size_t>(rows));
      for (int i = 0; i < rows; ++i) {
        auto& row = out.rows.emplace_back();
        row.reserve(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) {
          if (PQgetisnull(r, i, c)) row.emplace_back(std::nullopt);
          else row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
        }
      }
    } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !failure) {
      // Keeps the first failure and reads on, so that the connection is left ready. The text is
      // copied before PQclear frees it with the result.
      failure = s.error(PQresultErrorMessage(r));
    }
    PQclear(r);
  }
  if (failure) return std::unexpected(*failure);
  return out;
}

}  // namespace sorbel
