/*
 * Parses contact points and runs CQL requests over a TCP connection, making asynchronous
 * Boost.Asio operations behave like blocking calls with a deadline. CqlSession::open tries the
 * points in order: connect_to resolves, connects, sends STARTUP and logs in, and the first Impl to
 * complete becomes the session that query uses. Both paths go through exchange, which sends a
 * request and waits for the frame carrying the same stream id. Socket operations pass through
 * run_until, which drives the io_context that all sessions of a runtime share, so only one
 * operation may be in progress at a time.
 */
#include "engine/connectors/databases/cassandra/connection.h"

// Boost.Asio is header-only and costs seconds of compile time per file: only this file
// includes it, outside the unity batches (engine/CMakeLists.txt).
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <exception>

#include "engine/base/text.h"

namespace sorbel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Frames that answer nothing we sent (server events on stream -1) are skipped; this many in a
// row means the peer is not answering us.
constexpr int kMaxForeignFrames = 64;

// One response as read from the socket: body holds header.length bytes and still has the tracing,
// warnings and payload that exchange strips.
struct Frame {
  CqlFrameHeader header;
  std::string body;
};

// The byte comes from the peer and may match no case; it then reads as "unknown", so an error text
// can be built from whatever arrived.
std::string_view opcode_name(std::uint8_t opcode) {
  switch (static_cast<CqlOpcode>(opcode)) {
    case CqlOpcode::Error: return "ERROR";
    case CqlOpcode::Ready: return "READY";
    case CqlOpcode::Authenticate: return "AUTHENTICATE";
    case CqlOpcode::Supported: return "SUPPORTED";
    case CqlOpcode::Result: return "RESULT";
    case CqlOpcode::Event: return "EVENT";
    case CqlOpcode::AuthChallenge: return "AUTH_CHALLENGE";
    case CqlOpcode::AuthSuccess: return "AUTH_SUCCESS";
    default: return "unknown";
  }
}

// Why connect_to gave up on one contact point. When final is false, open notes the reason and goes
// on to the next point; when it is true, open returns the reason at once.
struct Attempt {
  bool final = false;  // no other contact point would do better
  std::string reason;
};

// A body that does not decode still gives a text, so callers have no second failure to handle.
std::string server_error_text(std::string_view body) {
  auto error = cql_read_error(body);
  return error ? error->text : "an ERROR the client cannot read: " + error.error();
}

}  // namespace

std::vector<std::string> cql_contact_points(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= lets the piece after the last comma take its turn, and setting comma to the size then
  // ends the loop. For "a, ,b" (size 5) start goes 0, 2, 4, 6: "a" is kept, the blank piece
  // dropped, "b" kept. An empty text takes one pass and gives an empty list.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim_view(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::string cql_point_label(std::string_view point) {
  // Searching from the right matters when a password itself holds an "@": "u:p@ss@db1" becomes
  // "db1", where the first "@" would leave "ss@db1" in the messages.
  const std::size_t at = point.rfind('@');
  return std::string(at == std::string_view::npos ? point : point.substr(at + 1));
}

std::expected<CqlHostPort, std::string> cql_host_port(std::string_view point) {
  // Whatever comes before an "@" may be a login: it is refused without being repeated.
  if (point.find('@') != std::string_view::npos)
    return std::unexpected(
        std::string("a contact point is host or host:port, with the user and password in their own settings"));
  CqlHostPort out;
  std::string_view port_text;
  // Brackets separate the colons of an IPv6 address from the one before the port: "[::1]:9043"
  // gives host "::1" and port text "9043". After the "]" only nothing or a ":" is accepted.
  if (point.starts_with('[')) {
    const std::size_t close = point.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("'{}' opens a '[' it never closes", point));
    out.host = std::string(point.substr(1, close - 1));
    std::string_view rest = point.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::unexpected(fmt::format("'{}' has text after its ']'", point));
      port_text = rest.substr(1);
    }
  } else {
    // In "db1:9043" the first and last colon are the same one, so it splits host from port. In
    // "::1" they are at 0 and 1, so the whole text is the host and the port stays 9042.
    const std::size_t colon = point.rfind(':');
    // A bare IPv6 address (more than one colon) has no port.
    if (colon != std::string_view::npos && point.find(':') == colon) {
      out.host = std::string(point.substr(0, colon));
      port_text = point.substr(colon + 1);
    } else {
      out.host = std::string(point);
    }
  }
  if (out.host.empty()) return std::unexpected(fmt::format("'{}' names no host", point));
  // Testing for a trailing colon catches "db1:", whose port text is empty and would otherwise pass
  // for a point without a port. It goes on to from_chars, which finds no digits and fails.
  if (point.ends_with(':') || !port_text.empty()) {
    unsigned port = 0;
    // from_chars stops at the first character that is not a digit, so comparing end refuses "90x".
    // Reading into an unsigned lets 65536 arrive whole and fail the range test, where 16 bits
    // could not hold it.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::unexpected(fmt::format("'{}' has no valid port (1 to 65535)", point));
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

// The concurrency hint of 1 tells Asio that a single thread runs this context.
struct CqlRuntime::Impl {
  asio::io_context io{1};
};

CqlRuntime::CqlRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CqlRuntime::CqlRuntime(CqlRuntime&&) noexcept = default;
CqlRuntime& CqlRuntime::operator=(CqlRuntime&&) noexcept = default;
// The destructor and moves are defaulted here and not in the class, because unique_ptr needs the
// complete Impl to delete it.
CqlRuntime::~CqlRuntime() = default;

std::expected<CqlRuntime, std::string> CqlRuntime::create() {
  // Constructing the io_context can throw when the system refuses a resource; the exception
  // becomes an error text here, so callers see only the std::expected.
  try {
    return CqlRuntime(std::make_unique<Impl>());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The state of one connection. It refers to the runtime's io_context without owning it, so the
// runtime must outlive the session. Move-constructing a CqlRuntime keeps the reference good, since
// the context stays at its address behind the unique_ptr.
struct CqlSession::Impl {
  explicit Impl(asio::io_context& context) : io(context), socket(context) {}

  asio::io_context& io;
  tcp::socket socket;
  std::string peer;
  CqlLimits limits;
  std::int16_t next_stream = 1;

  // The error_code overload is used so that a failing close cannot throw out of the destructor.
  ~Impl() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // Runs the operation `start` begins until its handler has run or `deadline` has passed; past
  // it, the socket is closed (which aborts the operation) and timed_out is returned.
  template <class Start>
  boost::system::error_code run_until(Clock::time_point deadline, Start&& start) {
    // Stays empty until the handler runs, which tells an operation that finished without error
    // from one still pending.
    std::optional<boost::system::error_code> outcome;
    // The trailing pack lets one handler serve every operation: reads and writes also pass a byte
    // count, a connect passes the endpoint.
    start([&outcome](const boost::system::error_code& ec, auto&&...) { outcome = ec; });
    // A context that has run out of work counts as stopped, and run_for would return at once
    // without doing anything; restart clears that before each operation.
    io.restart();
    const auto now = Clock::now();
    // When the deadline has already passed nothing is run, outcome stays empty and the time-out
    // branch below follows.
    if (deadline > now) io.run_for(deadline - now);
    if (!outcome) {
      // The pending handler writes to outcome on this stack frame, so it has to run before the
      // function returns. Closing the socket makes it complete soon, and the run below delivers
      // it; without that, a later run would write through a dangling reference.
      boost::system::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();  // the aborted operation's handler
      return asio::error::timed_out;
    }
    return *outcome;
  }

  std::expected<void, std::string> send(CqlOpcode opcode, std::int16_t stream, std::string_view body,
                                        Clock::time_point deadline, std::uint32_t limit_ms) {
    // async_write keeps only a pointer to these bytes. A local is enough because run_until does
    // not return before the write's handler has run.
    const std::string frame = cql_request_frame(opcode, stream, body);
    auto ec = run_until(deadline, [&](auto handler) { asio::async_write(socket, asio::buffer(frame), handler); });
    if (ec == asio::error::timed_out) return std::unexpected(fmt::format("could not send within {} ms", limit_ms));
    if (ec) return std::unexpected(fmt::format("send: {}", ec.message()));
    return {};
  }

  // The next frame that answers `stream`.
  std::expected<Frame, std::string> receive(std::int16_t stream, Clock::time_point deadline, std::uint32_t limit_ms,
                                            std::string_view waiting_for) {
    // Up to 65 frames are read: after 64 foreign ones there is still a turn for the answer, and a
    // 65th foreign one ends in the error below. The deadline is not renewed per frame, so a stream
    // of events cannot stretch the wait.
    for (int foreign = 0; foreign <= kMaxForeignFrames; ++foreign) {
      // async_read completes when its buffer is full, so the size given here makes it take exactly
      // one header and leave the body in the socket.
      std::string head(kCqlHeaderSize, '\0');
      auto ec = run_until(deadline, [&](auto handler) { asio::async_read(socket, asio::buffer(head), handler); });
      if (ec == asio::error::timed_out)
        return std::unexpected(fmt::format("no answer to {} within {} ms", waiting_for, limit_ms));
      if (ec == asio::error::eof)
        return std::unexpected(fmt::format("the server closed the connection before answering {}", waiting_for));
      if (ec) return std::unexpected(fmt::format("read: {}", ec.message()));
      auto header = cql_read_header(head);
      if (!header) return std::unexpected(header.error());
      // The length is the peer's own figure and the next step allocates that many bytes, so the
      // bound has to be tested first.
      if (header->length > kCqlMaxBodyBytes)
        return std::unexpected(fmt::format("the server announced a frame of {} bytes (at most {} are read)",
                                           header->length, kCqlMaxBodyBytes));
      Frame frame{*header, std::string(header->length, '\0')};
      if (header->length > 0) {
        ec = run_until(deadline, [&](auto handler) { asio::async_read(socket, asio::buffer(frame.body), handler); });
        if (ec == asio::error::timed_out)
          return std::unexpected(fmt::format("no answer to {} within {} ms", waiting_for, limit_ms));
        if (ec) return std::unexpected(fmt::format("read: {}", ec.message()));
      }
      // Tested only after the body has been read: skipping a frame with its body still in the
      // socket would make the next pass take body bytes for a header.
      if (frame.header.stream != stream) continue;
      // A server that cannot speak version 4 answers with its own version and an ERROR, which
      // says why better than the version byte does.
      if (frame.header.version != kCqlResponseVersion &&
          frame.header.opcode != static_cast<std::uint8_t>(CqlOpcode::Error))
        return std::unexpected(fmt::format(
            "the server answered with protocol version byte 0x{:02X}, not 0x84 (version 4)", frame.header.version));
      return frame;
    }
    return std::unexpected(fmt::format("the server sent more than {} frames that answer nothing", kMaxForeignFrames));
  }

  // Gives out 1 to 32767 and then starts again at 1. Negative ids must not come up, since the
  // protocol keeps them for the server, and 32767 + 1 does not fit the type.
  std::int16_t take_stream() {
    const std::int16_t s = next_stream;
    next_stream = next_stream == 32767 ? 1 : static_cast<std::int16_t>(next_stream + 1);
    return s;
  }

  // One request and its answer's frame, the body stripped of tracing, warnings and payload.
  std::expected<std::pair<std::uint8_t, std::string>, std::string> exchange(CqlOpcode opcode, std::string_view body,
                                                                            Clock::time_point deadline,
                                                                            std::uint32_t limit_ms,
                                                                            std::string_view what) {
    // The answer is matched on the id taken here. Sending and receiving share one deadline, so a
    // slow send leaves less time for the answer.
    const std::int16_t stream = take_stream();
    if (auto sent = send(opcode, stream, body, deadline, limit_ms); !sent) return std::unexpected(sent.error());
    auto frame = receive(stream, deadline, limit_ms, what);
    if (!frame) return std::unexpected(frame.error());
    auto stripped = cql_response_body(frame->header.flags, frame->body);
    if (!stripped) return std::unexpected(stripped.error());
    // The message is returned as a string of its own, since frame ends with this call.
    return std::pair<std::uint8_t, std::string>{frame->header.opcode, std::string(stripped->message)};
  }

  // Connects to one contact point and completes STARTUP and the login.
  std::expected<void, Attempt> connect_to(const std::string& point, const std::string& label,
                                          const std::optional<CqlLogin>& login) {
    const std::uint32_t limit_ms = limits.connect_ms;
    // Set once, before the lookup, and passed to every later step: with a limit of 30,000 ms and a
    // lookup of 4,000 ms, about 26,000 ms are left for the connect, STARTUP and the login
    // together.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    auto where = cql_host_port(point);
    if (!where) return std::unexpected(Attempt{false, where.error()});

    // run_until does not fit the lookup: on a time-out it closes the socket, which would not
    // cancel a resolver, and its handler drops the results.
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    std::optional<boost::system::error_code> resolved;
    resolver.async_resolve(where->host, std::to_string(where->port),
                           [&](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                             resolved = ec;
                             endpoints = std::move(results);
                           });
    io.restart();
    io.run_for(std::chrono::milliseconds(limit_ms));
    if (!resolved) {
      // The system's resolver cannot be interrupted: the wait for the aborted lookup ends when
      // it gives up by its own time-outs.
      resolver.cancel();
      // Lets the cancelled lookup's handler run while resolved and endpoints, which it writes to
      // by reference, still exist.
      io.restart();
      io.run();
      return std::unexpected(Attempt{false, fmt::format("could not resolve {} within {} ms", where->host, limit_ms)});
    }
    if (*resolved)
      return std::unexpected(Attempt{false, fmt::format("could not resolve {}: {}", where->host, resolved->message())});

    // async_connect tries the resolved addresses one after another until one accepts, all within
    // the time that is left.
    auto ec = run_until(deadline, [&](auto handler) { asio::async_connect(socket, endpoints, handler); });
    if (ec == asio::error::timed_out)
      return std::unexpected(Attempt{false, fmt::format("no connection within {} ms", limit_ms)});
    if (ec) return std::unexpected(Attempt{false, ec.message()});
    boost::system::error_code ignored;
    // Sends small request frames at once instead of holding them back to be merged (Nagle's
    // algorithm). A failure is ignored because the connection works without the option.
    socket.set_option(tcp::no_delay(true), ignored);

    auto startup = exchange(CqlOpcode::Startup, cql_startup_body(), deadline, limit_ms, "STARTUP");
    if (!startup) return std::unexpected(Attempt{false, startup.error()});
    auto [opcode, body] = std::move(*startup);
    // READY means that the server wants no login, so a configured one is not sent.
    if (opcode == static_cast<std::uint8_t>(CqlOpcode::Ready)) return {};
    if (opcode == static_cast<std::uint8_t>(CqlOpcode::Error))
      return std::unexpected(Attempt{false, "STARTUP refused: " + server_error_text(body)});
    if (opcode != static_cast<std::uint8_t>(CqlOpcode::Authenticate))
      return std::unexpected(Attempt{false, fmt::format("unexpected {} answer to STARTUP", opcode_name(opcode))});

    auto authenticator = cql_read_authenticator(body);
    // The name is used in error texts only, so an unreadable one does not end the attempt.
    const std::string class_name = authenticator ? *authenticator : "an unnamed authenticator";
    if (!login)
      return std::unexpected(
          Attempt{true, fmt::format("{} asks for a login ({}) and no user and password are set", label, class_name)});
    auto answer = exchange(CqlOpcode::AuthResponse, cql_plain_auth_body(login->user, login->password), deadline,
                           limit_ms, "the login");
    // A time-out or dropped connection during the login is not final, unlike a refusal: another
    // node may still answer.
    if (!answer) return std::unexpected(Attempt{false, answer.error()});
    auto [auth_opcode, auth_body] = std::move(*answer);
    if (auth_opcode == static_cast<std::uint8_t>(CqlOpcode::AuthSuccess)) return {};
    if (auth_opcode == static_cast<std::uint8_t>(CqlOpcode::Error))
      return std::unexpected(Attempt{true, fmt::format("{} refused the login of user '{}': {}", label, login->user,
                                                       server_error_text(auth_body))});
    if (auth_opcode == static_cast<std::uint8_t>(CqlOpcode::AuthChallenge))
      return std::unexpected(Attempt{
          true, fmt::format("{}'s authenticator ({}) asks for more than a user and password", label, class_name)});
    return std::unexpected(Attempt{false, fmt::format("unexpected {} answer to the login", opcode_name(auth_opcode))});
  }
};

CqlSession::CqlSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CqlSession::CqlSession(CqlSession&&) noexcept = default;
// Assigning over an open session destroys its Impl, which closes that connection.
CqlSession& CqlSession::operator=(CqlSession&&) noexcept = default;
CqlSession::~CqlSession() = default;

// A session that has been moved from has no Impl, so neither this nor query may be called on it.
const std::string& CqlSession::peer() const { return impl_->peer; }

std::expected<CqlSession, std::string> CqlSession::open(CqlRuntime& runtime,
                                                        std::span<const std::string> contact_points,
                                                        const std::optional<CqlLogin>& login, const CqlLimits& limits) {
  if (contact_points.empty()) return std::unexpected(std::string("no contact points"));
  std::vector<std::string> failures;
  for (const std::string& point : contact_points) {
    // Each point gets a new Impl, so a socket that a failed attempt left open or closed does not
    // carry over to the next one.
    auto impl = std::make_unique<Impl>(runtime.impl_->io);
    impl->limits = limits;
    impl->peer = cql_point_label(point);
    auto done = impl->connect_to(point, impl->peer, login);
    if (done) return CqlSession(std::move(impl));
    if (done.error().final) return std::unexpected(done.error().reason);
    failures.push_back(fmt::format("{}: {}", impl->peer, done.error().reason));
  }
  if (failures.size() == 1) return std::unexpected(failures.front());
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return std::unexpected(fmt::format("no contact point answered ({})", joined));
}

std::expected<CqlResult, std::string> CqlSession::query(std::string_view statement, const CqlQueryOptions& options) {
  Impl& impl = *impl_;
  // A time-out closes the socket in run_until, and later calls then end here. An ERROR answer
  // leaves it open, so another statement can follow.
  if (!impl.socket.is_open()) return std::unexpected(std::string("the connection was closed by an earlier failure"));
  const std::uint32_t limit_ms = impl.limits.request_ms;
  // The limit starts anew with each call, so a paged read gets request_ms for every page and not
  // for the whole result.
  auto answer = impl.exchange(CqlOpcode::Query, cql_query_body(statement, options),
                              Clock::now() + std::chrono::milliseconds(limit_ms), limit_ms, "the statement");
  if (!answer) return std::unexpected(answer.error());
  auto [opcode, body] = std::move(*answer);
  if (opcode == static_cast<std::uint8_t>(CqlOpcode::Error)) return std::unexpected(server_error_text(body));
  if (opcode != static_cast<std::uint8_t>(CqlOpcode::Result))
    return std::unexpected(fmt::format("unexpected {} answer to a QUERY", opcode_name(opcode)));
  return cql_read_result(body);
}

}  // namespace sorbel
