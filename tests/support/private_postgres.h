#pragma once
// A private PostgreSQL server for tests and benchmarks: initdb into a temporary folder, logical
// decoding switched on, listening on 127.0.0.1 at a free port and on a socket in that folder.
// PostgreSQL refuses to run as root, so as root the server runs as the postgres user on a
// folder that user owns. The binaries come from `pg_config --bindir`.

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/connectors/databases/postgres/client.h"
#include "tests/support/loopback_peer.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::testing_pg {

namespace fs = std::filesystem;
using e2e::ProcResult;

inline std::string pg_server_bindir() {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("pg_config --bindir 2>/dev/null", "r"), ::pclose);
  if (!p) return {};
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p.get())) out += buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

using testing_peers::free_loopback_port;

// The servers of test processes that are gone (a killed or crashed test never stopped its own):
// each folder is named after its test's pid; its postmaster is stopped and the folder removed.
inline void stop_orphaned_postgres_servers() {
  for (const fs::path& folder : testing_peers::orphaned_peer_folders("sorbel-pg-")) {
    const pid_t postmaster = static_cast<pid_t>(std::atol(e2e::read_text(folder / "data" / "postmaster.pid").c_str()));
    if (postmaster > 0) {
      // Only a postgres process serving this folder: the pid may have been reused since.
      const std::string cmdline = e2e::read_text(fs::path("/proc") / std::to_string(postmaster) / "cmdline");
      if (cmdline.find("postgres") != std::string::npos && cmdline.find(folder.string()) != std::string::npos) {
        ::kill(postmaster, SIGQUIT);
      }
    }
    std::error_code gone;
    fs::remove_all(folder, gone);
  }
}

class PrivatePostgres {
 public:
  PrivatePostgres() = default;
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;
  // A test that returns early, or never says stop, still leaves no server running.
  ~PrivatePostgres() { stop(); }

  // Empty when the server could be started; otherwise why not.
  std::string start() {
    stop_orphaned_postgres_servers();
    bindir_ = pg_server_bindir();
    if (bindir_.empty() || !fs::exists(fs::path(bindir_) / "initdb") || !fs::exists(fs::path(bindir_) / "pg_ctl")) {
      return "skip";
    }
    root_ = fs::temp_directory_path() / ("sorbel-pg-" + std::to_string(::getpid()) + "-" + std::to_string(free_loopback_port()));
    fs::create_directories(root_);
    // PostgreSQL refuses to run as root: the server runs as the postgres user on a folder it owns.
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return "running as root and there is no postgres user to start the server as";
      if (::chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "chown of the server folder failed";
      as_postgres_ = true;
    }
    port_ = free_loopback_port();
    ProcResult init = server_tool("initdb", {"-D", (root_ / "data").string(), "-U", "postgres", "-A", "trust",
                                             "-E", "UTF8", "--no-sync"});
    if (init.code != 0) return "initdb failed: " + init.err + init.out;
    // A test server holds nothing worth a flush to disk: without them a commit does not wait for
    // the disk, which a test's many small transactions did. Commits stay synchronous: logical
    // decoding hands out only what the server counts as flushed.
    std::string options = "-c wal_level=logical -c max_replication_slots=8 -c fsync=off -c full_page_writes=off "
                          "-c listen_addresses=127.0.0.1 -p " +
                          std::to_string(port_) + " -k " + root_.string();
    ProcResult up = server_tool("pg_ctl", {"-w", "-D", (root_ / "data").string(), "-l", (root_ / "log").string(),
                                           "-o", options, "start"});
    if (up.code != 0) return "pg_ctl start failed: " + up.err + up.out + e2e::read_text(root_ / "log");
    started_ = true;
    return {};
  }

  void stop() {
    if (started_) {
      ProcResult down = server_tool("pg_ctl", {"-w", "-D", (root_ / "data").string(), "stop", "-m", "fast"});
      if (down.code != 0) {
        // The postmaster's pid is the first line of its pid file.
        std::string pid_text = e2e::read_text(root_ / "data" / "postmaster.pid");
        pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
        if (pid > 0) ::kill(pid, SIGQUIT);
      }
      started_ = false;
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=postgres";
  }
  int port() const { return port_; }
  // The server's own psql, not the wrapper in /usr/bin that picks a version in Perl first (a
  // tenth of a second at each call).
  std::string psql_bin() const { return (fs::path(bindir_) / "psql").string(); }

  // Runs a statement on the server; the error text, or empty.
  std::string try_sql(const std::string& statement) {
    auto conn = PgConnection::open(conninfo(), 10, "test", nullptr);
    if (!conn) return conn.error().message();
    auto done = conn->query(statement);
    return done ? std::string() : statement + ": " + done.error().message();
  }

  // The first value of the first row, or "<none>".
  std::string scalar(const std::string& statement) {
    auto conn = PgConnection::open(conninfo(), 10, "test", nullptr);
    if (!conn) return "<error>";
    auto rows = conn->query(statement);
    if (!rows || rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) return "<none>";
    return *rows->rows[0][0];
  }

 private:
  ProcResult server_tool(const std::string& tool, std::vector<std::string> args) {
    std::string program = (fs::path(bindir_) / tool).string();
    if (!as_postgres_) return e2e::run_program(program, args, root_);
    std::vector<std::string> full{"-u", "postgres", "--", program};
    full.insert(full.end(), args.begin(), args.end());
    return e2e::run_program("/usr/sbin/runuser", full, root_);
  }

  std::string bindir_;
  fs::path root_;
  int port_ = 0;
  bool as_postgres_ = false;
  bool started_ = false;
};

}  // namespace sorbel::testing_pg
