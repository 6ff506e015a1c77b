// Binding a listener and the two ways of serving its connections.

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/context/http_server.h"
#include "engine/context/http_socket_internal.h"

namespace sorbel {

namespace {

constexpr auto kHttpAcceptPoll = std::chrono::milliseconds(20);

bool http_stop_requested(const HttpServeOptions& options) {
  if (options.cancel && options.cancel->load()) return true;
  return options.stop_requested && options.stop_requested();
}

// Waits for a pending connection and takes it. An empty fd with no error: nothing yet, or a
// client that went away before it was taken; the caller checks for stop and comes back.
std::expected<UniqueFd, std::string> http_accept_next(const HttpListener& listener) {
  pollfd p{listener.fd(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(kHttpAcceptPoll.count()));
  if (ready < 0 && errno != EINTR) return std::unexpected(fmt::format("accept: {}", std::strerror(errno)));
  if (ready <= 0) return UniqueFd();
  UniqueFd conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (conn.valid()) return conn;
  const int err = errno;
  // A full descriptor table or out of memory passes with the connections that hold them; the
  // listener must not end over it.
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO ||
      err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
      std::this_thread::sleep_for(kHttpAcceptPoll);
    return UniqueFd();
  }
  return std::unexpected(fmt::format("accept: {}", std::strerror(err)));
}

void http_serve_connection(UniqueFd fd, const HttpServeOptions& options, const HttpHandler& handler) {
  HttpConnection connection(std::move(fd), options.limits, options.cancel);
  try {
    handler(connection);
  } catch (...) {
    // A handler's fault ends its own connection, never the listener or the process.
  }
  if (!connection.kept()) connection.finish();
}

}  // namespace

std::string http_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<HttpListener, std::string> tcp_listener_bind(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("no port in the address (host:port)"));
  std::string_view host = address.substr(0, colon);
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string host_text(host);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  std::string last = "could not resolve to any addresses";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd.valid()) {
      last = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Connections past the serving threads wait here, so the backlog is as deep as the system
    // allows.
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      last = std::strerror(errno);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
      return std::unexpected(std::string(std::strerror(errno)));
    std::uint16_t bound_port = local.ss_family == AF_INET6
                                   ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    return HttpListener(std::move(fd), socket_address_text(local), bound_port);
  }
  return std::unexpected(last);
}

std::expected<void, std::string> serve_one_at_a_time(const HttpListener& listener, const HttpServeOptions& options,
                                                     const HttpHandler& handler) {
  while (!http_stop_requested(options)) {
    auto next = http_accept_next(listener);
    if (!next) return std::unexpected(next.error());
    if (next->valid()) http_serve_connection(std::move(*next), options, handler);
  }
  return {};
}

std::expected<void, std::string> serve_with_threads(const HttpListener& listener, const HttpServeOptions& options,
                                                    const HttpHandler& handler) {
  // Shared with the connection threads, which are detached: the last one to end may outlive
  // this call's frame by the moment between its notify and its exit.
  struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t active = 0;
  };
  auto pool = std::make_shared<Pool>();
  const std::size_t cap = std::max<std::size_t>(1, options.max_threads);
  std::expected<void, std::string> outcome;
  while (!http_stop_requested(options)) {
    {
      // At the cap no connection is taken: further clients wait in the listen backlog.
      std::unique_lock lock(pool->mu);
      if (pool->active >= cap) {
        pool->cv.wait_for(lock, kHttpAcceptPoll);
        continue;
      }
    }
    auto next = http_accept_next(listener);
    if (!next) {
      outcome = std::unexpected(next.error());
      break;
    }
    if (!next->valid()) continue;
    {
      std::lock_guard lock(pool->mu);
      ++pool->active;
    }
    try {
      std::thread([pool, fd = std::move(*next), &options, &handler]() mutable {
        http_serve_connection(std::move(fd), options, handler);
        std::lock_guard lock(pool->mu);
        --pool->active;
        pool->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: this connection is closed unanswered and the next one waits.
      std::lock_guard lock(pool->mu);
      --pool->active;
    }
  }
  // `options` and `handler` are borrowed by the threads: wait for every one of them.
  std::unique_lock lock(pool->mu);
  pool->cv.wait(lock, [&] { return pool->active == 0; });
  return outcome;
}

}  // namespace sorbel
