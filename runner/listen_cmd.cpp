// `listen`: a small HTTP/1.1 listener that appends every request, as one JSON line, to an
// append-only spool that src.spool reads. One thread, one connection at a time, one request
// per connection. Because one slow or hostile client would hold the only listener, every
// connection has an overall deadline and the request line and headers have size and count
// limits, answered 400.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/stop_signals.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/records/run_receipts.h"
#include "runner/commands.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListenUsage = R"(sorbel-runner listen --port N --spool FILE [flags]

Keep an HTTP listener up and append what arrives to an append-only NDJSON
spool. Read the spool with src.spool, which resumes from where the last
SUCCESSFUL run stopped.

This exists because src.webhook collects inside a pipeline run: between runs
its port is closed and arriving requests are refused. Spooling decouples
arrival from processing, so a slow batch, a failed batch or a restart costs
nothing that already arrived.

  --port N           port to bind (required)
  --spool FILE       the NDJSON file to append to (required)
  --path-filter P    only spool requests whose path starts with P
  --bind ADDR        default 127.0.0.1; loopback unless you say otherwise
  --max-messages N   stop after N records

A record is {received_at, method, path, headers, json|body}. A JSON body is
embedded under `json` so the pipeline can address its fields; anything else is
kept verbatim under `body`.
)";

// 8 MiB, 8 * 1024 * 1024. It is compared with the announced Content-Length before read_exact
// reserves memory, so a huge announced length allocates nothing.
constexpr std::uint64_t kMaxBodyBytes = 8388608;
// Size of the reader's buffer for the request head. Body bytes that are not in it yet are received
// straight into the result.
constexpr std::size_t kReadBuffer = 8192;
// Limits of the request head. Real clients stay far below them; past them a request is
// answered 400 instead of being buffered without end.
constexpr std::size_t kMaxLineBytes = 16384;
// The blank line that ends the head is not counted: 100 header lines pass and the 101st is
// refused. Lines without a colon count too.
constexpr std::size_t kMaxHeaderLines = 100;
// A silent client is given up after this; a trickling one after the connection deadline.
constexpr auto kReadIdleLimit = std::chrono::seconds(10);
// Runs from the moment the reader is made and covers the head and the body together. Arriving
// bytes do not extend it.
constexpr auto kConnectionDeadline = std::chrono::seconds(60);
// How long one wait for a client lasts, and so about how late an idle listener notices the stop
// flag.
constexpr auto kAcceptPoll = std::chrono::milliseconds(20);
// After an early answer (411, 413, 400) the unread rest of the request is drained for at most
// this long, so that closing does not reset the connection before the client read the answer.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);
// A second bound on the drain, 1 MiB, for a client that sends fast enough to pass a lot of data
// within the time limit.
constexpr std::size_t kDrainBytes = 1 << 20;

// Port 0 and an empty spool mean "not given"; parse_listen_args refuses both, so run_listener can
// rely on them being set.
struct ListenOptions {
  std::uint16_t port = 0;
  std::string spool;
  std::optional<std::string> path_filter;
  // Loopback, so other machines can reach the listener only when --bind names another address.
  std::string bind = "127.0.0.1";
  std::optional<std::uint64_t> max_messages;
};


// nullopt: print the usage.
std::expected<std::optional<ListenOptions>, std::string> parse_listen_args(
    std::span<const std::string> args) {
  // Looked for in the whole list first, so help works without the required flags and even next to
  // an unknown one.
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return std::optional<ListenOptions>();
  ListenOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The name is checked before a value is fetched, so an unknown last word is reported as an
    // unknown flag and not as one that lacks its value. Every flag here takes a value.
    const std::string& a = args[i];
    if (a != "--port" && a != "--spool" && a != "--path-filter" && a != "--bind" &&
        a != "--max-messages")
      return std::unexpected("unknown flag " + a);
    auto v = next_flag_value(args, i);
    if (!v) return std::unexpected(v.error());
    if (a == "--port") {
      // 65535 is the largest number a uint16_t holds, so a port within this limit survives the
      // cast unchanged.
      auto n = parse_unsigned_decimal(*v, 65535);
      if (!n) return std::unexpected("--port wants a number, got " + *v);
      o.port = static_cast<std::uint16_t>(*n);
    } else if (a == "--spool") {
      o.spool = *v;
    } else if (a == "--path-filter") {
      o.path_filter = *v;
    } else if (a == "--bind") {
      o.bind = *v;
    } else {
      auto n = parse_unsigned_decimal(*v);
      if (!n) return std::unexpected("--max-messages wants a number, got " + *v);
      o.max_messages = *n;
    }
  }
  if (o.port == 0) return std::unexpected(std::string("--port is required"));
  if (o.spool.empty()) return std::unexpected(std::string("--spool is required (the file src.spool will read)"));
  return std::optional<ListenOptions>(std::move(o));
}

// Reads one connection through a small buffer, each wait bounded by the idle limit and by the
// connection's deadline.
class ConnectionReader {
 public:
  // The descriptor is borrowed: the reader never closes it, and the caller must keep it open while
  // the reader is in use.
  ConnectionReader(int fd, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), deadline_(deadline) {}

  // One line up to and including its line feed (or what came before the stream ended).
  std::expected<std::string, std::string> read_line() {
    std::string line;
    for (;;) {
      // The buffer is used up. Refilling only at this point matters, because fill() overwrites it
      // from the start.
      if (pos_ == len_) {
        auto filled = fill();
        if (!filled) return std::unexpected(filled.error());
        // End of stream: the text so far is returned without a line feed, and it is empty if
        // nothing came. A blank line in the request still holds its line feed, so the two can be
        // told apart.
        if (*filled == 0) break;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      // The line feed is part of what is taken. With "GET / HTTP/1.1\r\nHost" in the buffer it is
      // at offset 15, so 16 bytes are taken and "Host" stays for the next call. Without a line
      // feed all that is left is taken and the loop goes on.
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      // Checked after the append, so a line can hold up to one buffer more than the limit, 16384 +
      // 8192 bytes, before it is refused.
      if (line.size() > kMaxLineBytes)
        return std::unexpected(fmt::format("a line of the request head is over {} bytes", kMaxLineBytes));
      if (nl) break;
    }
    // Checked on the whole line, because a multi-byte character can be split between two fills.
    // Method, path and headers come from these lines and end up in a JSON record.
    if (!is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
  }

  // Exactly `n` bytes.
  std::expected<std::string, std::string> read_exact(std::size_t n) {
    std::string out;
    out.reserve(n);
    // Reading the head usually pulls in the start of the body as well, and those bytes must come
    // first. With n = 10 and 4 bytes left in the buffer, 4 are copied and the socket is asked for
    // 6.
    std::size_t from_buffer = std::min(n, len_ - pos_);
    out.append(buf_ + pos_, from_buffer);
    pos_ += from_buffer;
    // Skipped when n is 0 or the buffer held everything, so a request without a body does not wait
    // for the client.
    while (out.size() < n) {
      auto ready = wait_readable();
      if (!ready) return std::unexpected(ready.error());
      std::size_t old = out.size();
      // Grown to full size to give recv room, then cut back to what really arrived, so that
      // out.size() is the number of bytes received each time the loop tests it.
      out.resize(n);
      ssize_t r = ::recv(fd_, out.data() + old, n - old, 0);
      if (r < 0) {
        // Saved first, since a later call could overwrite errno.
        int err = errno;
        out.resize(old);
        if (err == EINTR) continue;
        return std::unexpected(std::string(std::strerror(err)));
      }
      out.resize(old + static_cast<std::size_t>(r));
      // The client closed its side before sending all the bytes it announced.
      if (r == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    }
    return out;
  }

 private:
  // Returns once a recv will not block. That includes a closed or failed connection, which the
  // recv that follows then reports.
  std::expected<void, std::string> wait_readable() {
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) return std::unexpected(std::string("the request took too long to arrive"));
      // The shorter of the two limits: 55 seconds into a connection only 5 are left, so the wait
      // is 5 seconds and not the idle limit of 10.
      auto wait = std::min<std::chrono::steady_clock::duration>(deadline_ - now, kReadIdleLimit);
      pollfd p{fd_, POLLIN, 0};
      // Rounded up, because a rest below one millisecond would otherwise become 0 and poll would
      // not wait at all.
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      int r = ::poll(&p, 1, ms);
      // Starts over with a newly computed rest, so repeated signals cannot stretch the deadline.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (r == 0) {
        // Tells the two limits apart for the message: the whole request was too slow, or the
        // client fell silent.
        if (std::chrono::steady_clock::now() >= deadline_)
          return std::unexpected(std::string("the request took too long to arrive"));
        return std::unexpected(std::string("timed out waiting for the client to send"));
      }
      return {};
    }
  }

  // Replaces the buffer's content, so it may only be called when pos_ == len_; unread bytes would
  // be lost. A result of 0 means the client ended the stream.
  std::expected<std::size_t, std::string> fill() {
    for (;;) {
      auto ready = wait_readable();
      if (!ready) return std::unexpected(ready.error());
      ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
      return len_;
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  char buf_[kReadBuffer];
  // The unread bytes are buf_[pos_] up to but not including buf_[len_], and pos_ never passes
  // len_. Both start at 0, so the first read_line goes straight to fill().
  std::size_t pos_ = 0, len_ = 0;
};

// The result points into the argument's memory, so it must not outlive it. The casts are needed
// because isspace is undefined for negative char values.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Header names are case-insensitive in HTTP, so they are lowered before being compared or stored.
// Only A to Z change, whatever the locale.
std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    default: return "Internal Server Error";
  }
}

// Sends one complete answer. Content-Length and "Connection: close" tell the client where it ends
// and that no second request is taken here.
void write_response(int fd, int status, const std::string& body) {
  std::string bytes = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason_phrase(status), body.size(), body);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the whole listener. One call may send only part of the bytes, hence the
    // loop.
    ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // a client that went away or stopped reading
    sent += static_cast<std::size_t>(r);
  }
}

// Ends our side, then discards what the client still sends for a short while, so that closing
// with unread data does not reset the connection before the answer was read.
void finish_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  std::size_t drained = 0;
  char scratch[4096];
  while (drained < kDrainBytes) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    // A timeout, an error or a signal all end the drain, which is only a courtesy to the client;
    // the answer has already been handed over.
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
    // Zero is the usual quick end: the client has read the answer and closed its side.
    if (r <= 0) break;
    drained += static_cast<std::size_t>(r);
  }
}

// The open spool file with its path for messages. The counter covers the records of this run only,
// not lines already in the file.
struct Spool {
  UniqueFd fd;
  std::string path;
  std::uint64_t written = 0;
};

// Goes on after a partial write until nothing is left. On an error, some of the bytes may already
// be in the file.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t r = ::write(fd, bytes.data(), bytes.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

// Tells run_listener whether the request got as far as the append, even if that append failed.
// Refused and filtered requests leave it false.
struct Handled {
  bool reached_spooling = false;
};

void log_not_taken(int status, const std::string& text) {
  std::fprintf(stderr, "listen: request not taken (%d): %s\n", status, text.c_str());
}

// Handles one request in order: request line, headers, size check, body, path filter, append,
// answer. Each way out has sent an answer first; shutting down and closing the socket is left to
// run_listener.
Handled handle_connection(int fd, const ListenOptions& o, Spool& spool) {
  Handled h;
  ConnectionReader reader(fd, std::chrono::steady_clock::now() + kConnectionDeadline);
  // Logs and answers but does not leave the function, so a return must follow each call.
  auto refuse = [&](int status, const std::string& text) {
    log_not_taken(status, text);
    write_response(fd, status, text);
  };
  auto request_line = reader.read_line();
  if (!request_line) {
    refuse(400, request_line.error());
    return h;
  }
  std::string method, path = "/";
  {
    std::string_view rest = *request_line;
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    // Only the first two words count: "POST /hook HTTP/1.1" gives the method POST and the path
    // /hook, and the version is ignored. The tokens are views into request_line, which outlives
    // them.
    while (i < rest.size() && tokens.size() < 2) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      std::size_t start = i;
      while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      if (i > start) tokens.push_back(rest.substr(start, i - start));
    }
    if (!tokens.empty()) method = tokens[0];
    if (tokens.size() > 1) path = tokens[1];
  }
  Json headers = Json::object();
  std::uint64_t content_length = 0;
  std::size_t header_lines = 0;
  for (;;) {
    auto line = reader.read_line();
    if (!line) {
      refuse(400, line.error());
      return h;
    }
    // An empty string is the end of the stream and a line of white space is the blank line after
    // the headers; both end the head.
    if (line->empty() || trim_ws(*line).empty()) break;
    if (++header_lines > kMaxHeaderLines) {
      refuse(400, fmt::format("the request has more than {} header lines", kMaxHeaderLines));
      return h;
    }
    auto colon = line->find(':');
    // A line without a colon is skipped and does not fail the request.
    if (colon == std::string::npos) continue;
    std::string name = ascii_lower_copy(trim_ws(std::string_view(*line).substr(0, colon)));
    std::string value(trim_ws(std::string_view(*line).substr(colon + 1)));
    // A value that does not parse as a number counts as 0, so no body is read for it.
    if (name == "content-length") content_length = parse_unsigned_decimal(value).value_or(0);
    // A chunked body has no length up front and there is no decoder here. The refusal comes as
    // soon as the header is seen; finish_connection discards the rest of the request.
    if (name == "transfer-encoding" && ascii_lower_copy(value).find("chunked") != std::string::npos) {
      refuse(411, "chunked bodies are not accepted; send Content-Length");
      return h;
    }
    // Keyed by the lowered name, so a header that is sent twice keeps its last value.
    headers[name] = value;
  }
  if (content_length > kMaxBodyBytes) {
    refuse(413, fmt::format("body of {} bytes is over the {} byte limit", content_length, kMaxBodyBytes));
    return h;
  }
  // Read before the path filter is applied, so a filtered request has been taken in full by the
  // time it gets its 404.
  auto body = reader.read_exact(static_cast<std::size_t>(content_length));
  if (!body) {
    refuse(400, body.error());
    return h;
  }
  // A plain prefix test on the path as sent, query included: the filter /hook also lets /hook2 and
  // /hook?x=1 through.
  if (o.path_filter && !path.starts_with(*o.path_filter)) {
    write_response(fd, 404, "not spooled");
    return h;
  }
  // Set before the append, so a request whose append fails counts as having reached it too.
  h.reached_spooling = true;
  Json record = Json::object();
  record["received_at"] = rfc3339_now();
  record["method"] = method;
  record["path"] = path;
  record["headers"] = std::move(headers);
  // A JSON string cannot hold invalid UTF-8, so the body is converted first; both the parse
  // attempt and the `body` field use the converted text.
  std::string text = utf8_lossy(*body);
  // A record gets exactly one of the two fields: {"id":7} is embedded under `json`, while id=7 is
  // not JSON and stays as text under `body`.
  if (auto parsed = parse_json_text(text)) record["json"] = std::move(*parsed);
  else record["body"] = text;
  // Compact JSON escapes line feeds inside strings, so the one added below is the only one and
  // each record stays on a single line.
  std::string line = json_to_compact(record);
  line += '\n';
  // The answer waits for the append: a client sees 200 only after its record was written to the
  // file, and 500 tells it that the record was not taken.
  if (auto appended = write_all(spool.fd.get(), line); !appended) {
    std::fprintf(stderr, "listen: could not spool: append to %s: %s\n", spool.path.c_str(),
                 appended.error().c_str());
    write_response(fd, 500, "not spooled");
    return h;
  }
  ++spool.written;
  write_response(fd, 200, "ok");
  return h;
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

// A name can resolve to several addresses. They are tried in order and the first that can be bound
// and listened on is used; if none can, the error carries the reason of the last attempt.
std::expected<UniqueFd, std::string> bind_listener(const ListenOptions& o) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(o.port);
  int rc = ::getaddrinfo(o.bind.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(fmt::format("bind {}:{}: {}", o.bind, o.port, ::gai_strerror(rc)));
  // Frees the address list on every way out of the function.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string last = "could not resolve to any addresses";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Owned from the start, so a socket that fails a later step is closed before the next address
    // is tried.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Lets a restarted listener bind its port again while old connections are still in TIME_WAIT.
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

// The spool is opened and repaired before the port is bound, so a client cannot connect before
// there is a place to put its request.
std::expected<void, std::string> run_listener(const ListenOptions& o) {
  const fs::path spool_path(o.spool);
  if (spool_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(spool_path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("spool dir {}: {}", spool_path.parent_path().string(), ec.message()));
  }
  Spool spool;
  spool.path = o.spool;
  // With O_APPEND each write goes to the current end of the file, so existing records are kept and
  // a restart carries on after them.
  spool.fd = UniqueFd(::open(spool_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (spool.fd.get() < 0) return std::unexpected(fmt::format("spool {}: {}", o.spool, std::strerror(errno)));
  // A last line cut short by an earlier crash is ended, so the next record starts on its own.
  {
    // A second descriptor, because the one above is open for writing only.
    UniqueFd reader(::open(spool_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (reader.get() < 0 || ::fstat(reader.get(), &st) != 0)
      return std::unexpected(fmt::format("spool {}: {}", o.spool, std::strerror(errno)));
    // An empty file has no last byte to look at and needs no repair.
    if (st.st_size > 0) {
      char last = '\n';
      if (::pread(reader.get(), &last, 1, st.st_size - 1) != 1)
        return std::unexpected(fmt::format("spool {}: {}", o.spool, std::strerror(errno)));
      if (last != '\n')
        if (auto ended = write_all(spool.fd.get(), "\n"); !ended)
          return std::unexpected(fmt::format("spool {}: {}", o.spool, ended.error()));
    }
  }

  auto listener = bind_listener(o);
  if (!listener) return std::unexpected(listener.error());
  // Asks the system which address was really bound, for the start message; --bind may have been a
  // host name.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  // A client can vanish between poll and accept. On a blocking listener, accept would then hang
  // and the stop flag would go unnoticed.
  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(std::string(std::strerror(errno)));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (!install_ctrl_c_stop_flag(stop))
    std::fprintf(stderr, "listen: no Ctrl-C handler; Ctrl-C will stop the process immediately\n");
  std::fprintf(stderr, "sorbel-runner listen: http://%s -> %s\n", address_text(local).c_str(), o.spool.c_str());
  if (o.bind == "127.0.0.1")
    std::fprintf(stderr, "  Loopback only. Put a tunnel or a reverse proxy in front to take public traffic.\n");
  std::fprintf(stderr, "  Read it with src.spool pointed at that file. Ctrl-C to stop.\n");
  std::fflush(stderr);

  while (!stop->load()) {
    pollfd p{listener->get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kAcceptPoll.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(fmt::format("accept: {}", std::strerror(errno)));
    // A timeout or an interrupted wait leads straight back to the test of the stop flag.
    if (ready <= 0) continue;
    UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      int err = errno;
      // These concern one lost or interrupted connection, not the listener, so the loop goes on.
      // Other errors end the command.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      return std::unexpected(fmt::format("accept: {}", std::strerror(err)));
    }
    // The accepted socket must block (with our own poll limits), whatever it inherited.
    int cflags = ::fcntl(conn.get(), F_GETFL);
    if (cflags >= 0) ::fcntl(conn.get(), F_SETFL, cflags & ~O_NONBLOCK);
    // A send that makes no progress for 10 seconds fails, which makes write_response give up on a
    // client that does not read its answer.
    timeval send_limit{10, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    Handled h = handle_connection(conn.get(), o, spool);
    // Runs after every answer, successful or not, and must come before the close below.
    finish_connection(conn.get());
    // Closes the socket now, so the client is released before the loop ends or waits again.
    conn = UniqueFd();
    // Only stored records count: with a limit of 2, the answers 200, 404, 200 bring written to 1
    // and then 2, and the loop ends after the third request.
    if (h.reached_spooling && o.max_messages && spool.written >= *o.max_messages) break;
  }
  std::fprintf(stderr, "listen: %llu record(s) spooled to %s\n",
               static_cast<unsigned long long>(spool.written), o.spool.c_str());
  return {};
}

}  // namespace

int run_listen_command(const Args& args) {
  std::span<const std::string> rest(args);
  // Skips the program and command words. The min keeps subspan within range when fewer than two
  // arguments are present, where a larger offset would be undefined.
  rest = rest.subspan(std::min<std::size_t>(rest.size(), 2));
  auto parsed = parse_listen_args(rest);
  // The parse has three results: an error, an empty optional for the usage, and options to run
  // with. Only the middle one ends here.
  if (parsed && !*parsed) {
    std::printf("%s\n", kListenUsage);
    return 0;
  }
  // A bad command line and a failed listener share one message format and exit code 2. The double
  // dereference is valid because the empty optional has been dealt with above.
  auto done = parsed ? run_listener(**parsed) : std::unexpected(parsed.error());
  if (!done) {
    std::fprintf(stderr, "sorbel-runner listen: %s\n", done.error().c_str());
    return 2;
  }
  return 0;
}

}  // namespace sorbel
