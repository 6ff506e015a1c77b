#include "engine/connectors/databases/postgres/client.h"

#include <fmt/format.h>
#include <poll.h>

#include "engine/base/secrecy.h"
#include "engine/base/bridge_module.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/postgres/postgres_bridge/postgres_bridge.h"

namespace sorbel {

namespace {

using PgClock = std::chrono::steady_clock;

}  // namespace

std::optional<std::string> PgRows::value(std::size_t row, std::string_view column) const {
  if (row >= rows.size()) return std::nullopt;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == column) return i < rows[row].size() ? rows[row][i] : std::nullopt;
  }
  return std::nullopt;
}

struct PgConnection::State {
  const PostgresBridge* pq = nullptr;
  PostgresConnection* conn = nullptr;
  std::string prefix;
  std::vector<std::string> secrets;  // texts screened out of every message
  const std::atomic<bool>* cancel = nullptr;

  ~State() {
    if (conn != nullptr) pq->finish(conn);
  }

  // libpq's message, trimmed, with every secret replaced.
  std::string screened(std::string_view message) const {
    std::string text(trim_view(message));
    for (const std::string& s : secrets)
      text = mask_secret_occurrences(text, s, "***");
    return text;
  }

  // Gives the connection up without waiting on the server (a copy abandoned): every later
  // statement on it fails.
  void abandon() {
    pq->abandon(conn);
    conn = nullptr;
  }

  Result<void> usable() const {
    if (conn == nullptr) return std::unexpected(error("the connection was closed when a copy was given up"));
    return {};
  }

  EngineError error(std::string_view message) const {
    return EngineError::query(fmt::format("{}: {}", prefix, screened(message)));
  }

  // One wait for the server while a statement runs: the run's stop and the time limit first, then
  // up to 100 ms for the socket, then what arrived is read. On the stop or the limit, a copy
  // (`copying`) gives the connection up; any other statement is cancelled.
  Result<void> wait_socket(PgClock::time_point deadline, std::chrono::milliseconds limit, bool copying = false);
};

PgConnection::PgConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;
PgConnection::~PgConnection() = default;

Result<PgConnection> PgConnection::open(std::string_view conninfo, std::uint64_t connect_timeout_s,
                                        std::string prefix, const std::atomic<bool>* cancel) {
  TRY_ASSIGN(const PostgresBridge* pq, bridge_table<PostgresBridge>("postgres"));
  auto state = std::make_unique<State>();
  state->pq = pq;
  state->prefix = std::move(prefix);
  state->cancel = cancel;
  std::string text(conninfo);
  state->secrets.push_back(text);
  // The parse is only to learn the password, so that no later message can show it; its own
  // error would quote pieces of the connection text, so it is never passed on.
  if (!pq->conninfo_passwords(text, &state->secrets)) {
    return std::unexpected(EngineError::config(fmt::format(
        "{}: the connection settings could not be read - check connString and connParams",
        state->prefix)));
  }

  std::optional<std::string> failure;
  state->conn = pq->connect(std::to_string(connect_timeout_s), text, &failure);
  if (state->conn == nullptr) return std::unexpected(state->error("out of memory"));
  if (failure) return std::unexpected(state->error(*failure));
  return PgConnection(std::move(state));
}

namespace {

// Whether the running statement is to stop, the run's stop come or the time limit passed:
// Cancelled, or Query "{prefix}: the server did not answer within {n} s"; none while neither holds.
std::optional<EngineError> stopped(std::string_view prefix, const std::atomic<bool>* cancel,
                                   PgClock::time_point deadline, std::chrono::milliseconds limit) {
  if (cancel != nullptr && cancel->load()) return EngineError::cancelled();
  if (PgClock::now() >= deadline)
    return EngineError::query(fmt::format("{}: the server did not answer within {} s", prefix,
                                          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  return std::nullopt;
}

}  // namespace

Result<void> PgConnection::State::wait_socket(PgClock::time_point deadline, std::chrono::milliseconds limit,
                                              bool copying) {
  if (auto stop = stopped(prefix, cancel, deadline, limit)) {
    if (copying) abandon();
    else pq->cancel(conn);
    return std::unexpected(*stop);
  }
  pollfd fd{pq->socket(conn), POLLIN, 0};
  int ready = ::poll(&fd, 1, 100);
  if (ready < 0 && errno != EINTR) return std::unexpected(error("poll failed"));
  if (!pq->consume_input(conn)) return std::unexpected(error(pq->error_message(conn)));
  return {};
}

Result<PgRows> PgConnection::query(std::string_view sql, std::chrono::milliseconds limit) {
  State& s = *state_;
  const PostgresBridge& pq = *s.pq;
  std::string statement(sql);
  TRY(s.usable());
  if (!pq.send_query(s.conn, statement)) return std::unexpected(s.error(pq.error_message(s.conn)));
  const auto deadline = PgClock::now() + limit;
  while (pq.is_busy(s.conn)) TRY(s.wait_socket(deadline, limit));
  PostgresResults results = pq.results(s.conn);
  if (results.error) return std::unexpected(s.error(*results.error));
  PgRows out;
  out.columns = std::move(results.columns);
  out.rows = std::move(results.rows);
  out.types.assign(results.column_types.begin(), results.column_types.end());
  out.modifiers = std::move(results.column_modifiers);
  out.tables.assign(results.column_tables.begin(), results.column_tables.end());
  out.table_columns = std::move(results.column_table_columns);
  if (results.command_rows) out.command_rows = *results.command_rows;
  return out;
}

Result<std::uint64_t> PgConnection::copy_out(std::string_view copy_sql,
                                             const std::function<Result<void>(std::string_view)>& row,
                                             std::chrono::milliseconds limit) {
  State& s = *state_;
  const PostgresBridge& pq = *s.pq;
  TRY(s.usable());
  if (!pq.send_query(s.conn, std::string(copy_sql))) return std::unexpected(s.error(pq.error_message(s.conn)));
  const auto deadline = PgClock::now() + limit;
  while (pq.is_busy(s.conn)) TRY(s.wait_socket(deadline, limit, true));
  std::string failure;
  const int state = pq.copy_state(s.conn, &failure);
  if (state != 1) return std::unexpected(s.error(state == 0 ? failure : "the statement does not copy rows out"));
  std::uint64_t rows = 0;
  std::string line;
  std::uint64_t polls = 0;
  while (true) {
    const int got = pq.copy_out_row(s.conn, &line);
    if (got == 1) {
      // The copy given up: the rows still on their way are never read.
      if (auto handed = row(line); !handed) {
        s.abandon();
        return std::unexpected(handed.error());
      }
      ++rows;
      // The run's stop and the limit are looked at between rows too, not only while waiting.
      if ((++polls & 0x3FFF) == 0)
        if (auto stop = stopped(s.prefix, s.cancel, deadline, limit)) {
          s.abandon();
          return std::unexpected(*stop);
        }
      continue;
    }
    if (got == 0) {
      TRY(s.wait_socket(deadline, limit, true));
      continue;
    }
    break;
  }
  PostgresResults results = pq.results(s.conn);
  if (results.error) return std::unexpected(s.error(*results.error));
  return rows;
}

Result<std::uint64_t> PgConnection::copy_in(std::string_view copy_sql,
                                            const std::function<Result<std::string_view>()>& next,
                                            std::chrono::milliseconds limit) {
  State& s = *state_;
  const PostgresBridge& pq = *s.pq;
  TRY(s.usable());
  if (!pq.send_query(s.conn, std::string(copy_sql))) return std::unexpected(s.error(pq.error_message(s.conn)));
  const auto deadline = PgClock::now() + limit;
  while (pq.is_busy(s.conn)) TRY(s.wait_socket(deadline, limit, true));
  std::string failure;
  const int state = pq.copy_state(s.conn, &failure);
  if (state != 2) return std::unexpected(s.error(state == 0 ? failure : "the statement does not copy rows in"));
  // The server may have stopped reading (a trigger that waits): the copy is given up with the
  // connection, so that ending it never waits on the server.
  auto abort_with = [&](EngineError error) -> std::unexpected<EngineError> {
    s.abandon();
    return std::unexpected(std::move(error));
  };
  auto halted = [&]() -> std::optional<EngineError> {
    if (s.cancel != nullptr && s.cancel->load()) return EngineError::cancelled();
    if (PgClock::now() >= deadline)
      return EngineError::query(fmt::format("{}: the server did not take the rows within {} s", s.prefix,
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return std::nullopt;
  };
  auto failed_send = [&]() -> std::unexpected<EngineError> {
    // The server's own message, where it ended the copy (a value it refused), before libpq's;
    // waited for within the copy's limit and stop.
    const std::string message = pq.error_message(s.conn);
    while (pq.is_busy(s.conn)) {
      if (auto halt = halted()) return abort_with(*halt);
      pollfd fd{pq.socket(s.conn), POLLIN, 0};
      (void)::poll(&fd, 1, 100);
      if (!pq.consume_input(s.conn)) return std::unexpected(s.error(message));
    }
    PostgresResults results = pq.results(s.conn);
    return std::unexpected(s.error(results.error.value_or(message)));
  };
  // Sends what libpq still holds (`sent` is copy_in_data's answer).
  auto drain = [&](int sent) -> Result<void> {
    while (sent == 0) {
      if (auto halt = halted()) return abort_with(*halt);
      pollfd fd{pq.socket(s.conn), POLLOUT, 0};
      if (::poll(&fd, 1, 100) < 0 && errno != EINTR) return abort_with(s.error("poll failed"));
      sent = pq.copy_in_data(s.conn, nullptr, 0);
    }
    if (sent < 0) return failed_send();
    return {};
  };
  while (true) {
    if (auto halt = halted()) return abort_with(*halt);
    Result<std::string_view> piece = next();
    if (!piece) return abort_with(piece.error());
    if (piece->empty()) break;
    // While the socket takes no more, the stop and the time limit are looked at every 100 ms;
    // libpq holds at most the one piece.
    TRY(drain(pq.copy_in_data(s.conn, piece->data(), piece->size())));
  }
  if (!pq.copy_in_end(s.conn, nullptr)) return std::unexpected(s.error(pq.error_message(s.conn)));
  TRY(drain(pq.copy_in_data(s.conn, nullptr, 0)));
  while (pq.is_busy(s.conn)) TRY(s.wait_socket(deadline, limit, true));
  PostgresResults results = pq.results(s.conn);
  if (results.error) return std::unexpected(s.error(*results.error));
  if (!results.command_rows) return std::unexpected(s.error("the server did not say how many rows it took"));
  return static_cast<std::uint64_t>(*results.command_rows);
}

}  // namespace sorbel
