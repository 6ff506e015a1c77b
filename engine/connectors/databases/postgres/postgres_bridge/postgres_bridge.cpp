#include "postgres_bridge.h"

#include <libpq-fe.h>

namespace sorbel {

struct PostgresConnection {
  PGconn* conn = nullptr;
};

namespace {

bool conninfo_passwords(const std::string& conninfo, std::vector<std::string>* passwords) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (options == nullptr) {
    if (parse_error != nullptr) PQfreemem(parse_error);
    return false;
  }
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && std::string_view(o->keyword) == "password") passwords->push_back(o->val);
  }
  PQconninfoFree(options);
  return true;
}

PostgresConnection* connect(const std::string& connect_timeout, const std::string& conninfo,
                            std::optional<std::string>* error) {
  // Keywords are applied in order and the expanded connection text comes last, so a
  // connect_timeout it names wins over the default.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {connect_timeout.c_str(), conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return nullptr;
  auto* out = new PostgresConnection{conn};
  if (PQstatus(conn) != CONNECTION_OK || PQsetnonblocking(conn, 0) != 0) *error = PQerrorMessage(conn);
  return out;
}

void finish(PostgresConnection* connection) {
  if (connection == nullptr) return;
  PQfinish(connection->conn);
  delete connection;
}

std::string error_message(PostgresConnection* connection) { return PQerrorMessage(connection->conn); }

bool send_query(PostgresConnection* connection, const std::string& sql) {
  return PQsendQuery(connection->conn, sql.c_str()) == 1;
}

bool is_busy(PostgresConnection* connection) { return PQisBusy(connection->conn) != 0; }

int socket(PostgresConnection* connection) { return PQsocket(connection->conn); }

bool consume_input(PostgresConnection* connection) { return PQconsumeInput(connection->conn) == 1; }

void cancel(PostgresConnection* connection) {
  if (PGcancel* c = PQgetCancel(connection->conn)) {
    char buf[256];
    (void)PQcancel(c, buf, sizeof buf);
    PQfreeCancel(c);
  }
  while (PGresult* r = PQgetResult(connection->conn)) PQclear(r);
}

PostgresResults results(PostgresConnection* connection) {
  PostgresResults out;
  while (PGresult* r = PQgetResult(connection->conn)) {
    ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK) {
      int cols = PQnfields(r);
      int rows = PQntuples(r);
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
    } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !out.error) {
      out.error = PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  return out;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_postgres() {
  static const sorbel::PostgresBridge table{
      &sorbel::conninfo_passwords, &sorbel::connect,   &sorbel::finish,
      &sorbel::error_message,      &sorbel::send_query, &sorbel::is_busy,
      &sorbel::socket,             &sorbel::consume_input, &sorbel::cancel,
      &sorbel::results};
  return &table;
}
