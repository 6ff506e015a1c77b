#pragma once
// A private MariaDB server for tests: mariadb-install-db into a temporary folder, mariadbd on
// 127.0.0.1 at a free port (root's local account, no password), stopped by its pid. Statements
// go through libmariadb (link it into the test program).

#include <mysql.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_server_process.h"

namespace sorbel::testing_mariadb {

namespace fs = std::filesystem;

class PrivateMariaDb {
 public:
  ~PrivateMariaDb() { stop(); }

  // Empty when the server could be started; "skip" when MariaDB is not installed.
  std::string start() {
    if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db")) return "skip";
    port_ = testing_peers::free_loopback_port();
    root_ = fs::temp_directory_path() / ("sorbel-mariadb-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    // A temporary folder of its own: two servers set up at once in the shared /tmp clashed on the
    // temporary tables of their bootstrap.
    fs::create_directories(root_ / "tmp");
    const std::string user = ::geteuid() == 0 ? "root" : std::string(::getlogin() ? ::getlogin() : "nobody");
    e2e::ProcResult init = e2e::run_program(
        "/usr/bin/mariadb-install-db",
        {"--no-defaults", "--datadir=" + (root_ / "data").string(), "--auth-root-authentication-method=normal",
         "--skip-test-db", "--user=" + user, "--tmpdir=" + (root_ / "tmp").string()},
        root_);
    if (init.code != 0) return "mariadb-install-db failed: " + init.err + init.out;
    std::string started = server_.start(
        "/usr/sbin/mariadbd",
        {"--no-defaults", "--datadir=" + (root_ / "data").string(), "--port=" + std::to_string(port_),
         "--bind-address=127.0.0.1", "--socket=" + (root_ / "sock").string(),
         "--pid-file=" + (root_ / "pid").string(), "--user=" + user, "--skip-log-bin",
         "--tmpdir=" + (root_ / "tmp").string(),
         // A test server holds nothing worth a flush to disk: its commits do not wait for one.
         "--innodb-flush-log-at-trx-commit=0", "--skip-innodb-doublewrite", "--innodb-flush-method=nosync"},
        root_ / "server.log", root_);
    if (!started.empty()) return started;
    for (int i = 0; i < 300; ++i) {
      if (!server_.running()) return "mariadbd ended: " + e2e::read_text(root_ / "server.log");
      if (testing_peers::loopback_port_accepts(port_) && try_sql("SELECT 1").empty()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "mariadbd did not answer: " + e2e::read_text(root_ / "server.log");
  }

  void stop() {
    server_.stop();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    root_.clear();
  }

  int port() const { return port_; }

  // Runs statements (several separated by ";" allowed) in `database` (none: no default); the
  // error text, or empty.
  std::string try_sql(const std::string& statements, const std::string& database = "") {
    MYSQL* db = connect(database);
    if (db == nullptr) return "connect failed";
    std::string error;
    if (mysql_query(db, statements.c_str()) != 0) error = statements + ": " + mysql_error(db);
    while (error.empty()) {
      if (MYSQL_RES* r = mysql_store_result(db)) mysql_free_result(r);
      int next = mysql_next_result(db);
      if (next > 0) error = statements + ": " + mysql_error(db);
      if (next != 0) break;
    }
    mysql_close(db);
    return error;
  }

  // Every row of a query, each value as text ("NULL" for null), columns joined by "|".
  std::vector<std::string> rows(const std::string& query, const std::string& database = "") {
    std::vector<std::string> out;
    MYSQL* db = connect(database);
    if (db == nullptr) return {"<connect failed>"};
    if (mysql_query(db, query.c_str()) != 0) {
      out.push_back(std::string("<error> ") + mysql_error(db));
    } else if (MYSQL_RES* r = mysql_store_result(db)) {
      const unsigned n = mysql_num_fields(r);
      while (MYSQL_ROW row = mysql_fetch_row(r)) {
        std::string line;
        for (unsigned i = 0; i < n; ++i) {
          if (i) line += "|";
          line += row[i] ? row[i] : "NULL";
        }
        out.push_back(line);
      }
      mysql_free_result(r);
    }
    mysql_close(db);
    return out;
  }

 private:
  MYSQL* connect(const std::string& database) {
    MYSQL* db = mysql_init(nullptr);
    unsigned timeout = 5;
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (!mysql_real_connect(db, "127.0.0.1", "root", "", database.empty() ? nullptr : database.c_str(),
                            static_cast<unsigned>(port_), nullptr, CLIENT_MULTI_STATEMENTS)) {
      mysql_close(db);
      return nullptr;
    }
    return db;
  }

  fs::path root_;
  int port_ = 0;
  testing_peers::ServerProcess server_;
};

}  // namespace sorbel::testing_mariadb
