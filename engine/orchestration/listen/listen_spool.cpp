#include "engine/orchestration/listen/listen_spool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/orchestration/listen/http_request_reader.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Real clients stay far below these; past them a request is answered instead of being
// buffered without end. A silent client is given up after the idle limit, a trickling one
// after the connection limit.
constexpr HttpReadLimits kListenLimits{16384, 100, 8388608, std::chrono::seconds(10), std::chrono::seconds(60)};
constexpr auto kAcceptPoll = std::chrono::milliseconds(20);

struct Spool {
  UniqueFd fd;
  std::string path;
  std::uint64_t written = 0;
};

std::expected<void, std::string> spool_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t r = ::write(fd, bytes.data(), bytes.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

std::expected<Spool, std::string> open_spool(const std::string& spool_name) {
  const fs::path spool_path(spool_name);
  if (spool_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(spool_path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("spool dir {}: {}", spool_path.parent_path().string(), ec.message()));
  }
  Spool spool;
  spool.path = spool_name;
  spool.fd = UniqueFd(::open(spool_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (spool.fd.get() < 0) return std::unexpected(fmt::format("spool {}: {}", spool_name, std::strerror(errno)));
  // A last line cut short by an earlier crash is ended, so the next record starts on its own.
  UniqueFd reader(::open(spool_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (reader.get() < 0 || ::fstat(reader.get(), &st) != 0)
    return std::unexpected(fmt::format("spool {}: {}", spool_name, std::strerror(errno)));
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(reader.get(), &last, 1, st.st_size - 1) != 1)
      return std::unexpected(fmt::format("spool {}: {}", spool_name, std::strerror(errno)));
    if (last != '\n')
      if (auto ended = spool_write_all(spool.fd.get(), "\n"); !ended)
        return std::unexpected(fmt::format("spool {}: {}", spool_name, ended.error()));
  }
  return spool;
}

// A header that carries a credential a reader of the spool could replay (Authorization, Cookie,
// API keys and tokens). The spool is a plain file that pipelines and people read, so such a
// value is kept out of it; the header's name stays, so a step can still see that one was sent.
// Signature headers stay whole: they prove one body, and a step may need them to verify it.
bool spooled_header_is_credential(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (n.find("signature") != std::string::npos) return false;
  if (n == "cookie" || n == "set-cookie") return true;
  for (std::string_view word : {"auth", "key", "token", "secret", "passw", "credential", "session"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

std::string spool_record_line(const ReceivedHttpRequest& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers)
    headers[name] = spooled_header_is_credential(name) ? std::string("[redacted]") : value;
  Json record = Json::object();
  record["received_at"] = rfc3339_now();
  record["method"] = request.method;
  record["path"] = request.path;
  record["headers"] = std::move(headers);
  std::string text = utf8_lossy(request.body);
  if (auto parsed = parse_json_text(text)) record["json"] = std::move(*parsed);
  else record["body"] = text;
  std::string line = json_to_compact(record);
  line += '\n';
  return line;
}

// True when the request got as far as the spool (spooled or not): only those count towards
// the message limit.
bool handle_connection(int fd, const ListenOptions& o, const ListenHooks& hooks, Spool& spool) {
  auto request = read_http_request(fd, kListenLimits);
  if (!request) {
    hooks.notice(fmt::format("request not taken ({}): {}", request.error().status, request.error().text));
    write_http_response(fd, request.error().status, request.error().text);
    return false;
  }
  if (o.path_filter && !request->path.starts_with(*o.path_filter)) {
    write_http_response(fd, 404, "not spooled");
    return false;
  }
  if (auto appended = spool_write_all(spool.fd.get(), spool_record_line(*request)); !appended) {
    hooks.notice(fmt::format("could not spool: append to {}: {}", spool.path, appended.error()));
    write_http_response(fd, 500, "not spooled");
    return true;
  }
  ++spool.written;
  write_http_response(fd, 200, "ok");
  return true;
}

std::string address_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

std::expected<UniqueFd, std::string> bind_listener(const ListenOptions& o) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(o.port);
  int rc = ::getaddrinfo(o.bind.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(fmt::format("bind {}:{}: {}", o.bind, o.port, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string last = "could not resolve to any addresses";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      last = std::strerror(errno);
      continue;
    }
    return fd;
  }
  return std::unexpected(fmt::format("bind {}:{}: {}", o.bind, o.port, last));
}

}  // namespace

std::expected<std::uint64_t, std::string> run_spool_listener(const ListenOptions& o, const ListenHooks& hooks) {
  auto opened = open_spool(o.spool);
  if (!opened) return std::unexpected(opened.error());
  Spool spool = std::move(*opened);

  auto listener = bind_listener(o);
  if (!listener) return std::unexpected(listener.error());
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  hooks.listening(address_text(local));

  while (!hooks.stop_requested()) {
    pollfd p{listener->get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kAcceptPoll.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(fmt::format("accept: {}", std::strerror(errno)));
    if (ready <= 0) continue;
    UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      return std::unexpected(fmt::format("accept: {}", std::strerror(err)));
    }
    // The accepted socket must block (with our own poll limits), whatever it inherited.
    int cflags = ::fcntl(conn.get(), F_GETFL);
    if (cflags >= 0) ::fcntl(conn.get(), F_SETFL, cflags & ~O_NONBLOCK);
    timeval send_limit{10, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    const bool reached_spooling = handle_connection(conn.get(), o, hooks, spool);
    finish_http_connection(conn.get());
    conn = UniqueFd();
    if (reached_spooling && o.max_messages && spool.written >= *o.max_messages) break;
  }
  return spool.written;
}

}  // namespace sorbel
