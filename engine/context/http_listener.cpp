// Binding a listener and the two ways of serving its connections.

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>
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

void http_serve_connection(UniqueFd fd, const HttpServeOptions& options, const HttpHandler& handler,
                           std::string_view already_read = {}) {
  HttpConnection connection(std::move(fd), options.limits, options.cancel, already_read);
  try {
    handler(connection);
  } catch (...) {
    // A handler's fault ends its own connection, never the listener or the process.
  }
  if (!connection.kept()) connection.finish();
}

// The peer's host without its port: "127.0.0.1", "[::1]".
std::string http_peer_host(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
  std::string text = socket_address_text(peer);
  if (auto colon = text.rfind(':'); colon != std::string::npos && colon > 0 && text[colon - 1] != ':')
    text.resize(colon);
  return text;
}

// A connection whose head is still arriving, read by the serving loop itself.
struct HttpWaitingHead {
  UniqueFd fd;
  std::string address;
  std::string bytes;
  std::chrono::steady_clock::time_point accepted;
  std::chrono::steady_clock::time_point last_data;
  bool complete = false;
};

// Ends a connection that will not get a thread, answering it when its socket takes the bytes
// at once (never waiting for a client that does not read).
void http_refuse_waiting(HttpWaitingHead& waiting, int status, std::string_view text) {
  const std::string answer = http_plain_response(status, text);
  (void)::send(waiting.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(waiting.fd.get(), SHUT_WR);
  waiting.fd.reset();
}

bool http_head_ended(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// Takes what the socket has. The head is complete when its blank line came, when it holds
// more than the head limit (the connection's reader refuses it), or when the client ended its
// side (the reader says the head was cut short); false when the socket failed.
bool http_read_waiting(HttpWaitingHead& waiting, std::size_t limit, std::size_t& total_bytes) {
  char chunk[16384];
  for (;;) {
    const std::size_t room = limit - waiting.bytes.size();
    const ssize_t n = ::recv(waiting.fd.get(), chunk, std::min(room, sizeof chunk), 0);
    if (n > 0) {
      waiting.bytes.append(chunk, static_cast<std::size_t>(n));
      total_bytes += static_cast<std::size_t>(n);
      waiting.last_data = std::chrono::steady_clock::now();
      if (waiting.bytes.size() >= limit || http_head_ended(waiting.bytes)) {
        waiting.complete = true;
        return true;
      }
      continue;
    }
    if (n == 0) {
      waiting.complete = true;
      return !waiting.bytes.empty();
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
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
  const std::size_t waiting_cap = std::max<std::size_t>(1, options.max_waiting_heads);
  const std::size_t address_cap = std::max<std::size_t>(1, options.max_waiting_heads_per_address);
  const std::size_t head_limit = options.limits.max_head_bytes + (options.limits.head_limit_before_blank_line ? 5 : 1);
  std::deque<HttpWaitingHead> waiting;  // in the order taken; complete ones wait for a thread
  std::size_t waiting_bytes = 0;
  std::expected<void, std::string> outcome;

  const auto drop = [&](std::size_t i, int status, std::string_view text) {
    waiting_bytes -= waiting[i].bytes.size();
    http_refuse_waiting(waiting[i], status, text);
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // The oldest connection still sending its head, of `address` when given.
  const auto oldest_unfinished = [&](const std::string* address) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < waiting.size(); ++i)
      if (!waiting[i].complete && (!address || waiting[i].address == *address)) return i;
    return std::nullopt;
  };
  constexpr std::string_view kTooMany = "too many unfinished requests";

  while (!http_stop_requested(options)) {
    // Complete heads go to free threads, oldest first.
    for (std::size_t i = 0; i < waiting.size();) {
      if (!waiting[i].complete) {
        ++i;
        continue;
      }
      {
        std::lock_guard lock(pool->mu);
        if (pool->active >= cap) break;
        ++pool->active;
      }
      HttpWaitingHead taken = std::move(waiting[i]);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      waiting_bytes -= taken.bytes.size();
      try {
        std::thread([pool, fd = std::move(taken.fd), bytes = std::move(taken.bytes), &options, &handler]() mutable {
          http_serve_connection(std::move(fd), options, handler, bytes);
          std::lock_guard lock(pool->mu);
          --pool->active;
          pool->cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: this connection is closed unanswered and the next one waits.
        std::lock_guard lock(pool->mu);
        --pool->active;
      }
    }

    // Heads whose time is up are refused where they wait.
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < waiting.size();) {
      HttpWaitingHead& w = waiting[i];
      if (!w.complete && now - w.accepted >= options.limits.head_timeout) {
        drop(i, 400, "the request took too long to arrive");
      } else if (!w.complete && now - w.last_data >= options.limits.read_timeout) {
        drop(i, 400, "timed out waiting for the client to send");
      } else {
        ++i;
      }
    }

    // One poll for the listener and every unfinished head. When every waiting connection is
    // complete and the slots are full, new clients stay in the backlog.
    std::vector<pollfd> polled;
    std::vector<std::size_t> polled_index;
    const bool room_to_accept = waiting.size() < waiting_cap || oldest_unfinished(nullptr).has_value();
    if (room_to_accept) polled.push_back(pollfd{listener.fd(), POLLIN, 0});
    for (std::size_t i = 0; i < waiting.size(); ++i)
      if (!waiting[i].complete) {
        polled.push_back(pollfd{waiting[i].fd.get(), POLLIN, 0});
        polled_index.push_back(i);
      }
    if (polled.empty()) {
      std::unique_lock lock(pool->mu);
      pool->cv.wait_for(lock, kHttpAcceptPoll);
      continue;
    }
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(kHttpAcceptPoll.count()));
    if (ready < 0 && errno != EINTR) {
      outcome = std::unexpected(fmt::format("accept: {}", std::strerror(errno)));
      break;
    }
    if (ready <= 0) continue;

    // Read first, so that the indexes still hold; failed sockets are closed afterwards.
    const std::size_t first_head = room_to_accept ? 1 : 0;
    std::vector<std::size_t> failed;
    for (std::size_t k = first_head; k < polled.size(); ++k) {
      if (!polled[k].revents) continue;
      HttpWaitingHead& w = waiting[polled_index[k - first_head]];
      if (!http_read_waiting(w, head_limit, waiting_bytes)) failed.push_back(polled_index[k - first_head]);
    }
    for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
      waiting_bytes -= waiting[*it].bytes.size();
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    // Bytes over the cap: the oldest unfinished heads go first.
    while (waiting_bytes > options.max_waiting_bytes) {
      auto oldest = oldest_unfinished(nullptr);
      if (!oldest) break;
      drop(*oldest, 429, kTooMany);
    }

    if (!room_to_accept || !(polled[0].revents & POLLIN)) continue;
    auto next = http_accept_next(listener);
    if (!next) {
      outcome = std::unexpected(next.error());
      break;
    }
    if (!next->valid()) continue;
    HttpWaitingHead fresh;
    fresh.address = http_peer_host(next->get());
    fresh.fd = std::move(*next);
    fresh.accepted = fresh.last_data = std::chrono::steady_clock::now();
    std::size_t same_address = 0;
    for (const HttpWaitingHead& w : waiting) same_address += !w.complete && w.address == fresh.address;
    if (same_address >= address_cap) {
      if (auto oldest = oldest_unfinished(&fresh.address)) drop(*oldest, 429, kTooMany);
    }
    if (waiting.size() >= waiting_cap) {
      if (auto oldest = oldest_unfinished(nullptr)) drop(*oldest, 429, kTooMany);
    }
    // A client that sent its head with the connection is served without another round.
    if (!http_read_waiting(fresh, head_limit, waiting_bytes)) {
      waiting_bytes -= fresh.bytes.size();
      continue;
    }
    waiting.push_back(std::move(fresh));
  }
  // `options` and `handler` are borrowed by the threads: wait for every one of them.
  waiting.clear();
  std::unique_lock lock(pool->mu);
  pool->cv.wait(lock, [&] { return pool->active == 0; });
  return outcome;
}

}  // namespace sorbel
