#include "engine/base/connection_text.h"
#include "engine/connectors/databases/mysql/client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/base/bridge_module.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/mysql/mariadb_bridge/mariadb_bridge.h"

namespace sorbel {

namespace {

using MyClock = std::chrono::steady_clock;

bool parse_port(std::string_view text, unsigned* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  *port = n;
  return true;
}

}  // namespace

Result<MyConnectText> parse_my_connect_text(std::string_view text, std::string_view prefix) {
  auto unreadable = [&] {
    return std::unexpected(EngineError::config(
        fmt::format("{}: the connection settings could not be read - check connString and connParams", prefix)));
  };
  MyConnectText out;
  // The same reading as the declaration of where it connects (connection_reach.h).
  ConninfoPairs read = conninfo_pairs(text);
  if (!read.readable) return unreadable();
  for (const auto& [key, value] : read.pairs) {
    if (key == "host") out.host = value;
    else if (key == "port") {
      if (!parse_port(value, &out.port)) return unreadable();
    } else if (key == "database" || key == "dbname" || key == "db") out.database = value;
    else if (key == "user" || key == "username") out.user = value;
    else if (key == "password" || key == "passwd") out.password = value;
    else if (key == "socket" || key == "unix_socket") out.socket = value;
    else
      return std::unexpected(EngineError::config(fmt::format(
          "{}: the connection setting '{}' isn't supported (use host, port, database, user, password or socket)", prefix,
          key.size() > 40 ? key.substr(0, 40) : key)));
  }
  return out;
}

struct MyConnection::State {
  const MariadbBridge* my = nullptr;
  MariadbConnection* conn = nullptr;
  std::string prefix;
  std::string password;
  const std::atomic<bool>* cancel = nullptr;
  MariadbConnectSettings settings;  // for the second connection that stops a statement
  std::uint64_t server_id = 0;

  // The watch: while `armed`, a stop or a passed deadline shuts the socket down once.
  std::mutex mutex;
  std::condition_variable wake;
  bool armed = false;
  bool quit = false;
  MyClock::time_point deadline;
  enum class Stop { None, Cancelled, Timeout } stop = Stop::None;
  std::thread watch;

  ~State() {
    {
      std::lock_guard lock(mutex);
      quit = true;
    }
    wake.notify_all();
    if (watch.joinable()) watch.join();
    if (conn != nullptr) my->close(conn);
  }

  void run_watch() {
    std::unique_lock lock(mutex);
    while (!quit) {
      wake.wait_for(lock, std::chrono::milliseconds(50));
      if (quit || !armed || stop != Stop::None) continue;
      if (cancel != nullptr && cancel->load()) stop = Stop::Cancelled;
      else if (MyClock::now() >= deadline) stop = Stop::Timeout;
      if (stop == Stop::None) continue;
      ::shutdown(my->socket(conn), SHUT_RDWR);
      lock.unlock();
      kill_on_server();
      lock.lock();
    }
  }

  // The server goes on with a statement whose client went away (a SLEEP, a long sort) until it
  // next writes: a second connection asks it to stop the statement now.
  void kill_on_server() {
    MariadbConnectSettings quick = settings;
    quick.connect_timeout_s = std::min(quick.connect_timeout_s, 5u);
    quick.read_timeout_s = 5;
    std::string error;
    MariadbConnection* other = my->connect(quick, &error);
    if (other == nullptr) return;
    if (error.empty()) (void)my->execute(other, fmt::format("KILL QUERY {}", server_id), nullptr, &error);
    my->close(other);
  }

  void arm(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex);
    deadline = MyClock::now() + limit;
    armed = true;
  }
  void disarm() {
    std::lock_guard lock(mutex);
    armed = false;
  }

  std::string screened(std::string_view message) const {
    std::string text(trim_view(message));
    if (!password.empty()) replace_all(text, password, "***");
    return text;
  }

  // The error of a failed call: the stop that caused it, else the server's message.
  EngineError failed(std::string_view message, std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex);
    armed = false;
    if (stop == Stop::Cancelled) return EngineError::cancelled();
    if (stop == Stop::Timeout)
      return EngineError::query(fmt::format("{}: the server did not answer within {} s", prefix,
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return EngineError::query(fmt::format("{}: {}", prefix, screened(message)));
  }

  // One call of the bridge that waits on the server (`call` gives false with the library's
  // message), under the watch for at most `limit`.
  template <class Call>
  Result<void> watched(std::chrono::milliseconds limit, Call call) {
    if (auto stop = stopped_before()) return std::unexpected(*stop);
    arm(limit);
    std::string error;
    if (!call(&error)) return std::unexpected(failed(error, limit));
    if (auto stop = stopped_before()) return std::unexpected(*stop);
    disarm();
    return {};
  }

  std::optional<EngineError> stopped_before() {
    std::lock_guard lock(mutex);
    if (stop == Stop::Cancelled || (cancel != nullptr && cancel->load())) return EngineError::cancelled();
    if (stop == Stop::Timeout) return EngineError::query(fmt::format("{}: the connection was stopped", prefix));
    return std::nullopt;
  }
};

MyConnection::MyConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
MyConnection::MyConnection(MyConnection&&) noexcept = default;
MyConnection& MyConnection::operator=(MyConnection&&) noexcept = default;
MyConnection::~MyConnection() = default;

Result<MyConnection> MyConnection::open(std::string_view connect_text, std::uint64_t connect_timeout_s,
                                        std::uint64_t read_timeout_s, std::string prefix,
                                        const std::atomic<bool>* cancel) {
  TRY_ASSIGN(MyConnectText text, parse_my_connect_text(connect_text, prefix));
  TRY_ASSIGN(const MariadbBridge* my, bridge_table<MariadbBridge>("mariadb"));
  auto state = std::make_unique<State>();
  state->my = my;
  state->prefix = std::move(prefix);
  state->password = text.password;
  state->cancel = cancel;
  if (cancel != nullptr && cancel->load()) return std::unexpected(EngineError::cancelled());
  MariadbConnectSettings settings;
  settings.host = text.host.empty() && text.socket.empty() ? "localhost" : text.host;
  settings.port = text.port;
  settings.user = text.user;
  settings.password = text.password;
  settings.database = text.database;
  settings.unix_socket = text.socket;
  settings.connect_timeout_s = static_cast<unsigned>(std::clamp<std::uint64_t>(connect_timeout_s, 1, 1'000'000));
  settings.read_timeout_s = static_cast<unsigned>(std::clamp<std::uint64_t>(read_timeout_s, 1, 1'000'000));
  std::string failure;
  state->conn = my->connect(settings, &failure);
  if (state->conn == nullptr) return std::unexpected(EngineError::query(state->prefix + ": out of memory"));
  if (!failure.empty()) return std::unexpected(EngineError::query(fmt::format("{}: {}", state->prefix, state->screened(failure))));
  state->settings = settings;
  state->server_id = my->thread_id(state->conn);
  State* raw = state.get();
  state->watch = std::thread([raw] { raw->run_watch(); });
  return MyConnection(std::move(state));
}

Result<std::uint64_t> MyConnection::execute(std::string_view sql, std::chrono::milliseconds limit) {
  State& s = *state_;
  std::uint64_t affected = 0;
  TRY(s.watched(limit, [&](std::string* error) { return s.my->execute(s.conn, std::string(sql), &affected, error); }));
  return affected;
}

namespace {

std::vector<MyField> my_fields(std::vector<MariadbField>& fields) {
  std::vector<MyField> out;
  for (MariadbField& f : fields)
    out.push_back(MyField{std::move(f.name), f.type, f.flags, f.length, f.decimals, f.charset});
  return out;
}

}  // namespace

Result<std::vector<MyField>> MyConnection::describe(std::string_view sql, std::chrono::milliseconds limit) {
  State& s = *state_;
  std::vector<MariadbField> fields;
  TRY(s.watched(limit, [&](std::string* error) { return s.my->describe(s.conn, std::string(sql), &fields, error); }));
  return my_fields(fields);
}

Result<std::uint64_t> MyConnection::stream(std::string_view sql,
                                           const std::function<Result<void>(const std::vector<MyField>&)>& columns,
                                           const std::function<Result<void>(const MyRow&)>& row,
                                           std::chrono::milliseconds limit) {
  State& s = *state_;
  if (auto stop = s.stopped_before()) return std::unexpected(*stop);
  s.arm(limit);
  std::string error;
  std::vector<MariadbField> fields;
  if (!s.my->stream_start(s.conn, std::string(sql), &fields, &error)) return std::unexpected(s.failed(error, limit));
  const std::vector<MyField> described = my_fields(fields);
  if (auto given = columns(described); !given) {
    s.disarm();
    return std::unexpected(given.error());
  }
  MyRow values(described.size());
  std::uint64_t n = 0;
  while (true) {
    const char* const* data = nullptr;
    const unsigned long* lengths = nullptr;
    const int got = s.my->stream_row(s.conn, &data, &lengths, &error);
    if (got < 0) return std::unexpected(s.failed(error, limit));
    if (got == 0) break;
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = data[i] == nullptr ? std::nullopt : std::optional<std::string_view>(std::string_view(data[i], lengths[i]));
    if (auto handed = row(values); !handed) {
      s.disarm();
      return std::unexpected(handed.error());
    }
    ++n;
  }
  s.my->stream_end(s.conn);
  if (auto stop = s.stopped_before()) return std::unexpected(*stop);
  s.disarm();
  return n;
}

}  // namespace sorbel
