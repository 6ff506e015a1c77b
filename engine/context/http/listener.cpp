// Binding a listener and the two ways of serving its connections.

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "engine/context/http/server.h"
#include "engine/context/http/socket_internal.h"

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

// Runs a handler on a new connection; a body the handler asked for with read_body_then is read
// here and handed to its continuation.
void http_serve_connection(UniqueFd fd, const HttpServeOptions& options, const HttpHandler& handler) {
  HttpConnection connection(std::move(fd), options.limits, options.cancel);
  try {
    handler(connection);
    while (HttpConnectionLoop::body_pending(connection)) HttpConnectionLoop::complete_body_here(connection);
  } catch (...) {
    // A handler's fault ends its own connection, never the listener or the process.
  }
  if (!connection.kept()) connection.finish();
}

// The end of a handler or continuation on a serving thread: the connection when it asked for a
// body that the serving loop is to read, else nothing (it was finished here, or kept).
std::unique_ptr<HttpConnection> http_after_handler(std::unique_ptr<HttpConnection> connection) {
  if (HttpConnectionLoop::body_pending(*connection)) return connection;
  if (!connection->kept()) connection->finish();
  return nullptr;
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

// A request the serving loop holds: its head still arriving (the socket and the bytes so far),
// or a body its handler asked for (the connection), or either one complete and waiting for a
// thread.
struct HttpWaitingHead {
  UniqueFd fd;
  std::string address;
  std::string bytes;
  std::chrono::steady_clock::time_point accepted;
  std::chrono::steady_clock::time_point last_data;
  bool complete = false;
  std::unique_ptr<HttpConnection> connection;
  std::optional<HttpConnectionLoop::BodyResult> body;  // set once the body is there or refused

  int socket() const { return connection ? HttpConnectionLoop::fd(*connection) : fd.get(); }
};

// Ends a connection that will not get a thread, answering it when its socket takes the bytes
// at once (never waiting for a client that does not read). A client that has sent nothing is
// told nothing: a browser's spare connection would take the answer for that of the request it
// sends on it next.
void http_refuse_waiting(HttpWaitingHead& waiting, int status, std::string_view text) {
  if (!waiting.bytes.empty()) {
    const std::string answer = http_plain_response(status, text);
    (void)::send(waiting.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(waiting.fd.get(), SHUT_WR);
  waiting.fd.reset();
}

bool http_head_ended(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// Takes what the socket has. The head is complete when its blank line came, when it can no
// longer end within the head limit (the connection's reader refuses it), or when the client
// ended its side (the reader says the head was cut short); false when the socket failed.
bool http_read_waiting(HttpWaitingHead& waiting, const HttpServerLimits& limits, std::size_t limit,
                       std::size_t& total_bytes) {
  char chunk[16384];
  for (;;) {
    const std::size_t room = limit - waiting.bytes.size();
    const ssize_t n = ::recv(waiting.fd.get(), chunk, std::min(room, sizeof chunk), 0);
    if (n > 0) {
      waiting.bytes.append(chunk, static_cast<std::size_t>(n));
      total_bytes += static_cast<std::size_t>(n);
      waiting.last_data = std::chrono::steady_clock::now();
      const std::string_view held = waiting.bytes;
      if (held.size() >= limit || http_head_ended(held) ||
          http_head_cannot_end_in_limit(held.substr(held.size() - std::min<std::size_t>(held.size(), 3)), held.size(),
                                        limits)) {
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
    // Connections whose handler asked for a body, handed back to the loop to read it.
    std::vector<std::unique_ptr<HttpConnection>> returned;
    // Wakes the loop's poll when a thread ends or hands a connection back.
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    void signal() {
      const std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
      cv.notify_all();
    }
  };
  auto pool = std::make_shared<Pool>();
  if (!pool->wake.valid()) return std::unexpected(fmt::format("accept: eventfd: {}", std::strerror(errno)));
  const std::size_t cap = std::max<std::size_t>(1, options.max_threads);
  const std::size_t waiting_cap = std::max<std::size_t>(1, options.max_waiting_heads);
  const std::size_t address_cap = std::max<std::size_t>(1, options.max_waiting_heads_per_address);
  const std::size_t head_limit = options.limits.max_head_bytes + (options.limits.head_limit_before_blank_line ? 5 : 1);
  std::deque<HttpWaitingHead> waiting;  // in the order taken; complete ones wait for a thread
  std::size_t waiting_bytes = 0;
  std::expected<void, std::string> outcome;

  // Lets an unfinished request go, answered here: a thread for each would let a client that
  // keeps opening connections hold every thread with answers to ones it never reads. A body's
  // continuation goes unrun, and what it held (a share of a budget) with it.
  const auto drop = [&](std::size_t i, int status, std::string_view text) {
    HttpWaitingHead& w = waiting[i];
    if (w.connection) {
      HttpConnectionLoop::refuse(*w.connection, status, text);
    } else {
      waiting_bytes -= w.bytes.size();
      http_refuse_waiting(w, status, text);
    }
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // The oldest request still arriving, of `address` when given.
  const auto oldest_unfinished = [&](const std::string* address) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < waiting.size(); ++i)
      if (!waiting[i].complete && (!address || waiting[i].address == *address)) return i;
    return std::nullopt;
  };
  const auto unfinished_of = [&](const std::string& address) {
    std::size_t n = 0;
    for (const HttpWaitingHead& w : waiting) n += !w.complete && w.address == address;
    return n;
  };
  constexpr std::string_view kTooMany = "too many unfinished requests";

  while (!http_stop_requested(options)) {
    // Connections whose handler asked for a body: read here from now on.
    std::vector<std::unique_ptr<HttpConnection>> returned;
    {
      std::lock_guard lock(pool->mu);
      returned.swap(pool->returned);
    }
    for (auto& connection : returned) {
      HttpWaitingHead body;
      body.address = http_peer_host(HttpConnectionLoop::fd(*connection));
      body.accepted = body.last_data = std::chrono::steady_clock::now();
      body.body = HttpConnectionLoop::start_body(*connection);
      body.complete = body.body.has_value();
      body.connection = std::move(connection);
      if (!body.complete && unfinished_of(body.address) >= address_cap)
        if (auto oldest = oldest_unfinished(&body.address)) drop(*oldest, 429, kTooMany);
      waiting.push_back(std::move(body));
    }

    // Complete requests go to free threads, oldest first.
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
        std::thread([pool, taken = std::move(taken), &options, &handler]() mutable {
          std::unique_ptr<HttpConnection> connection;
          try {
            if (taken.connection) {
              connection = std::move(taken.connection);
              HttpConnectionLoop::run_continuation(*connection, std::move(*taken.body));
            } else {
              connection = std::make_unique<HttpConnection>(std::move(taken.fd), options.limits, options.cancel,
                                                            taken.bytes);
              handler(*connection);
            }
          } catch (...) {
            // A handler's fault ends its own connection, never the listener or the process.
          }
          if (connection) connection = http_after_handler(std::move(connection));
          std::lock_guard lock(pool->mu);
          if (connection) pool->returned.push_back(std::move(connection));
          --pool->active;
          pool->signal();
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: this request is closed unanswered and the next one waits.
        std::lock_guard lock(pool->mu);
        --pool->active;
      }
    }

    // Requests whose time is up are refused where they wait.
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < waiting.size();) {
      HttpWaitingHead& w = waiting[i];
      if (w.complete) {
        ++i;
      } else if (w.connection) {
        if (auto late = HttpConnectionLoop::timed_out(*w.connection, now)) {
          w.body = std::unexpected(std::move(*late));
          w.complete = true;
        }
        ++i;
      } else if (now - w.accepted >= options.limits.head_timeout) {
        drop(i, 408, "the request took too long to arrive");
      } else if (now - w.last_data >= options.limits.read_timeout) {
        drop(i, 408, "timed out waiting for the client to send");
      } else {
        ++i;
      }
    }

    // One poll for the wake-up, the listener and every unfinished request. When every waiting
    // request is complete and the slots are full, new clients stay in the backlog.
    std::vector<pollfd> polled{pollfd{pool->wake.get(), POLLIN, 0}};
    std::vector<std::size_t> polled_index;
    const bool room_to_accept = waiting.size() < waiting_cap || oldest_unfinished(nullptr).has_value();
    if (room_to_accept) polled.push_back(pollfd{listener.fd(), POLLIN, 0});
    const std::size_t first_request = polled.size();
    for (std::size_t i = 0; i < waiting.size(); ++i)
      if (!waiting[i].complete) {
        polled.push_back(pollfd{waiting[i].socket(), POLLIN, 0});
        polled_index.push_back(i);
      }
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(kHttpAcceptPoll.count()));
    if (ready < 0 && errno != EINTR) {
      outcome = std::unexpected(fmt::format("accept: {}", std::strerror(errno)));
      break;
    }
    if (ready <= 0) continue;
    if (polled[0].revents) {
      std::uint64_t count = 0;
      (void)!::read(pool->wake.get(), &count, sizeof count);
    }

    // Read first, so that the indexes still hold; failed sockets are closed afterwards.
    std::vector<std::size_t> failed;
    for (std::size_t k = first_request; k < polled.size(); ++k) {
      if (!polled[k].revents) continue;
      const std::size_t i = polled_index[k - first_request];
      HttpWaitingHead& w = waiting[i];
      if (w.connection) {
        if (auto done = HttpConnectionLoop::read_available(*w.connection)) {
          w.body = std::move(*done);
          w.complete = true;
        }
      } else if (!http_read_waiting(w, options.limits, head_limit, waiting_bytes)) {
        failed.push_back(i);
      }
    }
    for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
      waiting_bytes -= waiting[*it].bytes.size();
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    // Bytes over the cap: the oldest unfinished heads go first.
    while (waiting_bytes > options.max_waiting_bytes) {
      std::optional<std::size_t> oldest;
      for (std::size_t i = 0; i < waiting.size() && !oldest; ++i)
        if (!waiting[i].complete && !waiting[i].connection) oldest = i;
      if (!oldest) break;
      drop(*oldest, 429, kTooMany);
    }

    if (!room_to_accept || !(polled[1].revents & POLLIN)) continue;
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
    if (unfinished_of(fresh.address) >= address_cap) {
      if (auto oldest = oldest_unfinished(&fresh.address)) drop(*oldest, 429, kTooMany);
    }
    if (waiting.size() >= waiting_cap) {
      if (auto oldest = oldest_unfinished(nullptr)) drop(*oldest, 429, kTooMany);
    }
    // A client that sent its head with the connection is served without another round.
    if (!http_read_waiting(fresh, options.limits, head_limit, waiting_bytes)) {
      waiting_bytes -= fresh.bytes.size();
      continue;
    }
    waiting.push_back(std::move(fresh));
  }
  // `options` and `handler` are borrowed by the threads: wait for every one of them.
  waiting.clear();
  std::unique_lock lock(pool->mu);
  pool->cv.wait(lock, [&] { return pool->active == 0; });
  // Bodies handed back too late are let go unread, their continuations with them.
  pool->returned.clear();
  return outcome;
}

}  // namespace sorbel
