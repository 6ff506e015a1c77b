/*
 * Turns JSON settings into an open SQL Server session. The settings are read leniently, then
 * checked and written out as FreeTDS configuration lines, with a certificate bundle found on the
 * machine when the server's certificate is to be checked. The connect call runs on its own
 * detached thread, so the caller can give up after its limit while that thread cleans up whatever
 * arrives late. The session that results owns the connection and closes it through the same bridge
 * table.
 */
#include "engine/connectors/databases/sqlserver/connection.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

// A value that is not a JSON boolean, such as the string "true", counts as absent and gives the
// fallback.
bool sqlserver_member_flag(const Json& s, const char* key, bool fallback) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A JSON integer from `low` to `high`; none otherwise.
std::optional<std::uint64_t> sqlserver_member_count(const Json& s, const char* key, std::uint64_t low, std::uint64_t high) {
  auto it = s.find(key);
  // Also turns down numbers written with a fraction, such as 1433.0, which JSON holds as floating
  // point.
  if (it == s.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    std::uint64_t v = it->get<std::uint64_t>();
    if (v >= low && v <= high) return v;
    return std::nullopt;
  }
  // Reached by integers stored as signed. The test for v >= 0 comes before the casts, as a
  // negative number would turn into a huge unsigned one.
  std::int64_t v = it->get<std::int64_t>();
  if (v >= 0 && static_cast<std::uint64_t>(v) >= low && static_cast<std::uint64_t>(v) <= high)
    return static_cast<std::uint64_t>(v);
  return std::nullopt;
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file. Symbolic links are followed.
bool sqlserver_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Never fails: a member that is missing, of the wrong type or out of range leaves the default in
// place. A port of 70000, for example, is ignored and `out.port` stays as constructed. Encryption
// is on and certificate trust off unless the settings say otherwise.
SqlServerConnectSettings sqlserver_connect_settings(const Json& s) {
  SqlServerConnectSettings out;
  if (!s.is_object()) return out;
  out.host = json_member_text(s, "host");
  if (auto port = sqlserver_member_count(s, "port", 1, 65535)) out.port = static_cast<std::uint16_t>(*port);
  out.user = json_member_text(s, "user");
  out.password = json_member_text(s, "password");
  out.database = json_member_text(s, "database");
  out.trust_cert = sqlserver_member_flag(s, "trust_cert", false);
  out.encrypt = sqlserver_member_flag(s, "encrypt", true);
  if (auto ms = sqlserver_member_count(s, "connect_timeout_ms", 1, 3'600'000))
    out.connect_limit = std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
  return out;
}

// The first regular file wins, with SSL_CERT_FILE ahead of the usual system locations. A variable
// naming no regular file is passed over without an error.
std::optional<std::string> system_ca_bundle() {
  if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && sqlserver_regular_file(env)) return std::string(env);
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"})
    if (sqlserver_regular_file(path)) return std::string(path);
  return std::nullopt;
}

std::expected<SqlServerConnectConfig, std::string> sqlserver_connect_config(
    const SqlServerConnectSettings& s, const std::optional<std::string>& ca_bundle) {
  // The host becomes a line of the client's configuration: a line break would add options of
  // the caller's choosing, and ";" or "#" would cut the value short.
  for (char c : s.host)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ';' || c == '#')
      return std::unexpected(
          fmt::format("connect: the host name {} holds a character that cannot be sent", debug_quoted(s.host)));
  // The bundle is needed only here: with encryption off or the certificate trusted, a machine
  // without one can still connect.
  const bool check_certificate = s.encrypt && !s.trust_cert;
  if (check_certificate && !ca_bundle)
    return std::unexpected(
        "connect: no certificate bundle was found on this machine to check the server's certificate against "
        "(install ca-certificates, set SSL_CERT_FILE, or set trustCert to skip the check)");

  SqlServerConnectConfig config;
  // User, password and database travel as separate fields and never enter the configuration lines,
  // so only the host needs the character check above.
  TdsLogin& login = config.login;
  login.host = s.host;
  login.port = s.port;
  login.user = s.user;
  login.password = s.password;
  login.database = s.database;
  std::string& lines = login.config_lines;
  lines += fmt::format("host = {}\n", s.host);
  lines += fmt::format("port = {}\n", s.port);
  lines += "tds version = 7.4\n";
  // UTF-16 rather than UCS-2 on the wire, so that characters beyond the first plane (emoji,
  // rare CJK) survive both ways.
  lines += "client charset = UTF-8\n";
  lines += "use utf-16 = yes\n";
  lines += s.encrypt ? "encryption = require\n" : "encryption = off\n";
  if (check_certificate) {
    // The two lines go together: the first checks who signed the certificate, the second that it
    // was issued for this host.
    lines += fmt::format("ca file = {}\n", *ca_bundle);
    lines += "check certificate hostname = yes\n";
  }
  const std::string where = fmt::format("{}:{}", s.host, s.port);
  if (s.trust_cert)
    config.warnings.push_back(fmt::format(
        "sorbel: sqlserver: trustCert is on: the TLS certificate of {} is not checked, so anyone on the way "
        "can pose as the server and read the login",
        where));
  if (!s.encrypt)
    config.warnings.push_back(fmt::format(
        "sorbel: sqlserver: encrypt is off: the connection to {}, login and password included, is not encrypted",
        where));
  return config;
}

Result<const TdsBridge*> load_tds_bridge() { return bridge_table<TdsBridge>("tds"); }

// The moved-from session keeps its bridge but has a null connection, so its destructor closes
// nothing and exactly one session owns the connection.
TdsSession::TdsSession(TdsSession&& other) noexcept
    : bridge_(other.bridge_), connection_(std::exchange(other.connection_, nullptr)) {}

TdsSession& TdsSession::operator=(TdsSession&& other) noexcept {
  if (this != &other) {
    // The connection held until now is closed through its own bridge, before `bridge_` is
    // overwritten. The self-assignment test keeps a session from closing the connection it is
    // about to keep.
    if (connection_ != nullptr) bridge_->close(connection_);
    bridge_ = other.bridge_;
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

TdsSession::~TdsSession() {
  if (connection_ != nullptr) bridge_->close(connection_);
}

// These calls pass the connection on unchecked, so they are for a session that has not been moved
// from.
std::string TdsSession::execute(const std::string& sql) { return bridge_->execute(connection_, sql); }
std::string TdsSession::send_query(const std::string& sql) { return bridge_->send_query(connection_, sql); }
int TdsSession::next_result(std::vector<TdsColumn>& columns, std::string& error) {
  return bridge_->next_result(connection_, columns, error);
}
int TdsSession::next_row(std::vector<TdsCell>& cells, std::string& error) {
  return bridge_->next_row(connection_, cells, error);
}

namespace {

// The meeting point of a stage and its connect thread. Shared, so that a thread the stage has
// stopped waiting for still has it when it ends.
struct SqlServerConnectWait {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  TdsConnectResult result;
};

}  // namespace

std::expected<TdsSession, std::string> tds_connect_with_timeout(const TdsBridge& bridge,
                                                                const SqlServerConnectConfig& config,
                                                                std::chrono::milliseconds limit) {
  const std::string late = fmt::format(
      "connect: the server accepted the connection but sent no TDS response within {}ms", limit.count());
  // FreeTDS counts whole seconds; its own limit only has to end an abandoned attempt soon after.
  const int backstop_seconds = static_cast<int>((limit.count() + 999) / 1000) + 1;
  auto wait = std::make_shared<SqlServerConnectWait>();
  const TdsBridge* table = &bridge;
  try {
    // The login is copied and the wait state shared because this thread may outlive the call. The
    // bridge table is held only by pointer, so it must stay valid until the thread ends.
    std::thread([wait, table, login = config.login, backstop_seconds] {
      TdsConnectResult result = table->connect(login, backstop_seconds);
      std::unique_lock lock(wait->mutex);
      if (wait->abandoned) {
        // Nobody is waiting any more, so the late connection is closed here or it would leak. The
        // lock is not needed for that.
        lock.unlock();
        if (result.connection != nullptr) table->close(result.connection);
        return;
      }
      wait->result = std::move(result);
      wait->done = true;
      wait->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("connect: cannot start the connect thread: {}", e.what()));
  }
  std::unique_lock lock(wait->mutex);
  // The predicate covers a result that came before the wait began, and spurious wakeups. It is
  // tested once more at the limit, so a result just in time is still used.
  if (!wait->done_cv.wait_for(lock, limit, [&] { return wait->done; })) {
    // Set with the lock still held, so the thread cannot store a result between the timeout and
    // this mark.
    wait->abandoned = true;
    return std::unexpected(late);
  }
  TdsConnectResult result = std::move(wait->result);
  switch (result.failure) {
    // From here the session owns the connection; the other cases return only the error text,
    // prefixed by the phase that failed.
    case TdsFailure::None: return TdsSession(&bridge, result.connection);
    case TdsFailure::Handshake: return std::unexpected("tds handshake: " + result.error);
    case TdsFailure::Connect:
    case TdsFailure::Local: break;
  }
  return std::unexpected("connect: " + result.error);
}

std::expected<TdsSession, std::string> sqlserver_connect(const TdsBridge& bridge,
                                                         const SqlServerConnectSettings& settings) {
  auto config = sqlserver_connect_config(settings, system_ca_bundle());
  if (!config) return std::unexpected(std::move(config.error()));
  // Warnings are printed before the attempt, so they appear even when the connection then fails.
  for (const std::string& line : config->warnings) std::fprintf(stderr, "%s\n", line.c_str());
  return tds_connect_with_timeout(bridge, *config, settings.connect_limit);
}

}  // namespace sorbel
