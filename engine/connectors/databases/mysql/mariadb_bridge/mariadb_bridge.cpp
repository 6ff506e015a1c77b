#include "mariadb_bridge.h"

#include <mysql.h>
#include <sys/socket.h>

namespace sorbel {

struct MariadbConnection {
  MYSQL* db = nullptr;
  MYSQL_RES* stream = nullptr;
};

namespace {

MariadbConnection* connect(const MariadbConnectSettings& s, std::string* error) {
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) return nullptr;
  auto* out = new MariadbConnection{db, nullptr};
  unsigned connect_timeout = s.connect_timeout_s;
  unsigned io_timeout = s.read_timeout_s;
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No option file is read: the node's settings are the whole connection.
  unsigned long packet = 1024ul * 1024 * 1024;
  mysql_options(db, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  my_bool no = 0;
  mysql_options(db, MYSQL_OPT_LOCAL_INFILE, &no);
  if (mysql_real_connect(db, s.host.empty() ? nullptr : s.host.c_str(), s.user.empty() ? nullptr : s.user.c_str(),
                         s.password.c_str(), s.database.empty() ? nullptr : s.database.c_str(), s.port,
                         s.unix_socket.empty() ? nullptr : s.unix_socket.c_str(), 0) == nullptr)
    *error = mysql_error(db);
  return out;
}

void close(MariadbConnection* c) {
  if (c == nullptr) return;
  if (c->stream != nullptr) {
    // Freeing a streamed result reads every row left: the socket goes first, so it ends at once.
    ::shutdown(static_cast<int>(mysql_get_socket(c->db)), SHUT_RDWR);
    mysql_free_result(c->stream);
  }
  mysql_close(c->db);
  delete c;
}

int socket(MariadbConnection* c) { return static_cast<int>(mysql_get_socket(c->db)); }

bool execute(MariadbConnection* c, const std::string& sql, std::uint64_t* affected, std::string* error) {
  if (mysql_real_query(c->db, sql.data(), sql.size()) != 0) {
    *error = mysql_error(c->db);
    return false;
  }
  // Read before the result is fetched: a statement with rows reports their count only later.
  const my_ulonglong changed = mysql_affected_rows(c->db);
  if (MYSQL_RES* r = mysql_store_result(c->db)) mysql_free_result(r);
  else if (mysql_field_count(c->db) != 0) {
    *error = mysql_error(c->db);
    return false;
  }
  if (affected != nullptr) *affected = changed == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::uint64_t>(changed);
  return true;
}

void collect_fields(MYSQL_RES* result, std::vector<MariadbField>* fields) {
  fields->clear();
  const unsigned n = mysql_num_fields(result);
  MYSQL_FIELD* f = mysql_fetch_fields(result);
  for (unsigned i = 0; i < n; ++i)
    fields->push_back(MariadbField{std::string(f[i].name, f[i].name_length), static_cast<int>(f[i].type), f[i].flags,
                                   f[i].length, f[i].decimals, f[i].charsetnr});
}

bool describe(MariadbConnection* c, const std::string& sql, std::vector<MariadbField>* fields, std::string* error) {
  MYSQL_STMT* stmt = mysql_stmt_init(c->db);
  if (stmt == nullptr) {
    *error = "out of memory";
    return false;
  }
  bool ok = false;
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    *error = mysql_stmt_error(stmt);
  } else if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt)) {
    collect_fields(meta, fields);
    mysql_free_result(meta);
    ok = true;
  } else {
    *error = mysql_stmt_errno(stmt) != 0 ? mysql_stmt_error(stmt) : "the statement returns no rows";
  }
  mysql_stmt_close(stmt);
  return ok;
}

bool stream_start(MariadbConnection* c, const std::string& sql, std::vector<MariadbField>* fields,
                  std::string* error) {
  if (mysql_real_query(c->db, sql.data(), sql.size()) != 0) {
    *error = mysql_error(c->db);
    return false;
  }
  c->stream = mysql_use_result(c->db);
  if (c->stream == nullptr) {
    *error = mysql_field_count(c->db) == 0 ? "the statement returns no rows" : mysql_error(c->db);
    return false;
  }
  collect_fields(c->stream, fields);
  return true;
}

int stream_row(MariadbConnection* c, const char* const** values, const unsigned long** lengths, std::string* error) {
  MYSQL_ROW row = mysql_fetch_row(c->stream);
  if (row == nullptr) {
    if (mysql_errno(c->db) != 0) {
      *error = mysql_error(c->db);
      return -1;
    }
    return 0;
  }
  *values = row;
  *lengths = mysql_fetch_lengths(c->stream);
  return 1;
}

void stream_end(MariadbConnection* c) {
  if (c->stream == nullptr) return;
  mysql_free_result(c->stream);
  c->stream = nullptr;
}

std::uint64_t thread_id(MariadbConnection* c) { return mysql_thread_id(c->db); }

}  // namespace

}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_mariadb() {
  static const sorbel::MariadbBridge table{sorbel::connect,      sorbel::close,        sorbel::socket,
                                           sorbel::execute,      sorbel::describe,     sorbel::stream_start,
                                           sorbel::stream_row,   sorbel::stream_end,   sorbel::thread_id};
  return &table;
}
