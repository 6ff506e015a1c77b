#include "engine/connectors/databases/postgres/client.h"

#include <fmt/format.h>
#include <poll.h>

#include "engine/base/secrecy.h"
#include "engine/base/bridge_module.h"
#include "engine/base/sql_text.h"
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

  EngineError error(std::string_view message) const {
    return EngineError::query(fmt::format("{}: {}", prefix, screened(message)));
  }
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

Result<PgRows> PgConnection::query(std::string_view sql, std::chrono::milliseconds limit) {
  State& s = *state_;
  const PostgresBridge& pq = *s.pq;
  std::string statement(sql);
  if (!pq.send_query(s.conn, statement)) return std::unexpected(s.error(pq.error_message(s.conn)));
  const auto deadline = PgClock::now() + limit;
  while (pq.is_busy(s.conn)) {
    if (s.cancel != nullptr && s.cancel->load()) {
      pq.cancel(s.conn);
      return std::unexpected(EngineError::cancelled());
    }
    if (PgClock::now() >= deadline) {
      pq.cancel(s.conn);
      return std::unexpected(EngineError::query(fmt::format(
          "{}: the server did not answer within {} s", s.prefix,
          std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
    pollfd fd{pq.socket(s.conn), POLLIN, 0};
    int ready = ::poll(&fd, 1, 100);
    if (ready < 0 && errno != EINTR) return std::unexpected(s.error("poll failed"));
    if (!pq.consume_input(s.conn)) return std::unexpected(s.error(pq.error_message(s.conn)));
  }
  PostgresResults results = pq.results(s.conn);
  if (results.error) return std::unexpected(s.error(*results.error));
  PgRows out;
  out.columns = std::move(results.columns);
  out.rows = std::move(results.rows);
  return out;
}

}  // namespace sorbel
