#include "postgres_bridge.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string_view>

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

// libpq prints the server's notices on standard error by default, where they reach the console
// as raw lines ("NOTICE:  relation ... already exists, skipping", which the sink's IF NOT EXISTS
// statements cause on every run). Notices and other informational messages are dropped; a
// warning is kept, on one line that says where it came from.
void on_server_notice(void*, const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr || std::string_view(severity) != "WARNING") return;
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  std::fprintf(stderr, "sorbel: the PostgreSQL server warns: %s\n", message != nullptr ? message : "");
  std::fflush(stderr);
}

PostgresConnection* connect(const std::string& connect_timeout, const std::string& conninfo,
                            std::optional<std::string>* error) {
  // Keywords are applied in order and the expanded connection text comes last, so a
  // connect_timeout it names wins over the default.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {connect_timeout.c_str(), conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return nullptr;
  PQsetNoticeReceiver(conn, on_server_notice, nullptr);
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
  // A copy in progress hands back its copy state until it is ended: the rows still on their way
  // out are read and dropped, a copy in is ended, then the results are collected.
  while (PGresult* r = PQgetResult(connection->conn)) {
    const ExecStatusType status = PQresultStatus(r);
    PQclear(r);
    if (status == PGRES_COPY_OUT) {
      char* row = nullptr;
      while (PQgetCopyData(connection->conn, &row, 0) > 0) PQfreemem(row);
    } else if (status == PGRES_COPY_IN) {
      (void)PQputCopyEnd(connection->conn, "cancelled by the client");
    }
  }
  // A copy in sends without waiting; every other statement waits.
  if (PQisnonblocking(connection->conn)) (void)PQsetnonblocking(connection->conn, 0);
}

void abandon(PostgresConnection* connection) {
  if (connection == nullptr) return;
  // PQcancel connects with no time limit: it runs on a thread of its own, waited for a moment
  // only, so that a server that answers goes on to end the statement.
  if (PGcancel* c = PQgetCancel(connection->conn)) {
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> done = sent->get_future();
    std::thread([c, sent] {
      char buf[256];
      (void)PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
      sent->set_value();
    }).detach();
    (void)done.wait_for(std::chrono::seconds(2));
  }
  // Without waiting to send what libpq still holds (the server may have stopped reading).
  (void)PQsetnonblocking(connection->conn, 1);
  PQfinish(connection->conn);
  delete connection;
}

PostgresResults results(PostgresConnection* connection) {
  PostgresResults out;
  while (PGresult* r = PQgetResult(connection->conn)) {
    ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK) {
      int cols = PQnfields(r);
      int rows = PQntuples(r);
      out.columns.clear();
      out.column_types.clear();
      out.column_modifiers.clear();
      out.column_tables.clear();
      out.column_table_columns.clear();
      for (int c = 0; c < cols; ++c) {
        out.columns.emplace_back(PQfname(r, c));
        out.column_types.push_back(static_cast<unsigned>(PQftype(r, c)));
        out.column_modifiers.push_back(PQfmod(r, c));
        out.column_tables.push_back(static_cast<unsigned>(PQftable(r, c)));
        out.column_table_columns.push_back(PQftablecol(r, c));
      }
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
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      // PQcmdTuples is empty for a tag without a count (CREATE TABLE, SET).
      const char* tuples = PQcmdTuples(r);
      unsigned long long n = 0;
      const char* end = tuples + std::strlen(tuples);
      if (tuples != end && std::from_chars(tuples, end, n).ptr == end) out.command_rows = n;
      else out.command_rows.reset();
    }
    PQclear(r);
  }
  return out;
}

int copy_state(PostgresConnection* connection, std::string* error) {
  PGresult* r = PQgetResult(connection->conn);
  if (r == nullptr) {
    *error = PQerrorMessage(connection->conn);
    return 0;
  }
  const ExecStatusType status = PQresultStatus(r);
  int out = 0;
  if (status == PGRES_COPY_OUT) out = 1;
  else if (status == PGRES_COPY_IN) out = 2;
  else *error = status == PGRES_FATAL_ERROR ? PQresultErrorMessage(r) : "the statement is not a COPY";
  PQclear(r);
  if (out == 0)
    while (PGresult* rest = PQgetResult(connection->conn)) PQclear(rest);
  return out;
}

int copy_out_row(PostgresConnection* connection, std::string* row) {
  char* buffer = nullptr;
  const int n = PQgetCopyData(connection->conn, &buffer, 1);
  if (n > 0) {
    row->assign(buffer, static_cast<std::size_t>(n));
    PQfreemem(buffer);
    return 1;
  }
  if (buffer != nullptr) PQfreemem(buffer);
  return n == 0 ? 0 : (n == -1 ? -1 : -2);
}

int copy_in_data(PostgresConnection* connection, const char* data, std::size_t size) {
  PGconn* conn = connection->conn;
  if (!PQisnonblocking(conn) && PQsetnonblocking(conn, 1) != 0) return -1;
  while (size > 0) {
    const int piece = size > (1 << 30) ? (1 << 30) : static_cast<int>(size);
    if (PQputCopyData(conn, data, piece) != 1) return -1;
    data += piece;
    size -= static_cast<std::size_t>(piece);
  }
  const int flushed = PQflush(conn);
  return flushed < 0 ? -1 : (flushed == 0 ? 1 : 0);
}

bool copy_in_end(PostgresConnection* connection, const char* abort_message) {
  PGconn* conn = connection->conn;
  if (!PQisnonblocking(conn) && PQsetnonblocking(conn, 1) != 0) return false;
  return PQputCopyEnd(conn, abort_message) == 1;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_postgres() {
  static const sorbel::PostgresBridge table{
      &sorbel::conninfo_passwords, &sorbel::connect,   &sorbel::finish,
      &sorbel::error_message,      &sorbel::send_query, &sorbel::is_busy,
      &sorbel::socket,             &sorbel::consume_input, &sorbel::cancel,
      &sorbel::abandon,
      &sorbel::results,            &sorbel::copy_state, &sorbel::copy_out_row,
      &sorbel::copy_in_data,       &sorbel::copy_in_end};
  return &table;
}
