// The HTTP server layer: what a request head and body become, which refusal each malformed,
// oversized, slow or endless request gets (and that memory stays bounded while it is refused),
// answers written byte for byte, a kept connection answered after its handler returned, many
// connections under the thread cap, and binds on IPv4 and IPv6.

#include "engine/context/http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/base/unique_fd.h"

namespace sorbel {
namespace {

using namespace std::chrono_literals;

HttpServerLimits small_server_limits() {
  HttpServerLimits l;
  l.max_head_bytes = 1024;
  l.max_line_bytes = 64;
  l.max_header_lines = 3;
  l.max_body_bytes = 10;
  l.read_timeout = 2000ms;
  l.request_timeout = 5000ms;
  l.write_timeout = 2000ms;
  return l;
}

// A connected pair: `client` writes the request, `server` goes to an HttpConnection.
struct HttpSocketPair {
  UniqueFd client, server;
  HttpSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      client = UniqueFd(fds[0]);
      server = UniqueFd(fds[1]);
    }
  }
  void send_and_close(const std::string& bytes) {
    ASSERT_EQ(::write(client.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(client.get(), SHUT_WR);
  }
};

struct HttpReadOutcome {
  HttpRequestHead head;
  std::string body;
};

std::expected<HttpReadOutcome, HttpRefusal> read_sent_request(const std::string& bytes,
                                                              const HttpServerLimits& limits = small_server_limits()) {
  HttpSocketPair pair;
  pair.send_and_close(bytes);
  HttpConnection connection(std::move(pair.server), limits);
  auto head = connection.read_head();
  if (!head) return std::unexpected(head.error());
  auto body = connection.read_body();
  if (!body) return std::unexpected(body.error());
  return HttpReadOutcome{std::move(*head), std::move(*body)};
}

using HttpFields = std::vector<std::pair<std::string, std::string>>;

TEST(HttpServerRead, HeadAndBodyAsSent) {
  auto r = read_sent_request("POST /hook?x=1 HTTP/1.1\r\nX-Id: 1\r\nContent-Length:  4 \r\nx-id:  2 \r\n\r\nbodyEXTRA");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->head.method, "POST");
  EXPECT_EQ(r->head.target, "/hook?x=1");
  EXPECT_EQ(r->head.version, 11u);
  // A repeated name's later line follows its first one.
  EXPECT_EQ(r->head.fields, (HttpFields{{"X-Id", "1"}, {"x-id", "2"}, {"Content-Length", "4"}}));
  EXPECT_EQ(r->head.field("X-ID"), "1");
  EXPECT_EQ(r->head.content_length, 4u);
  // Bytes after the declared body are not part of the request.
  EXPECT_EQ(r->body, "body");

  auto chunked = read_sent_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked) << chunked.error().text;
  EXPECT_TRUE(chunked->head.chunked);
  EXPECT_EQ(chunked->body, "abcde");

  auto no_body = read_sent_request("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(no_body) << no_body.error().text;
  EXPECT_EQ(no_body->head.version, 10u);
  EXPECT_EQ(no_body->body, "");
}

struct HttpRefusalCase {
  std::string_view name;
  std::string request;
  int status;
  std::string text;
};

constexpr std::string_view kHttpCutHead =
    "the connection ended before the request head did (no empty line after the headers)";

class HttpServerRefusals : public testing::TestWithParam<HttpRefusalCase> {};

TEST_P(HttpServerRefusals, AnswerWithTheirStatus) {
  auto r = read_sent_request(GetParam().request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, GetParam().status);
  EXPECT_EQ(r.error().text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpServerRefusals,
    testing::Values(
        HttpRefusalCase{"request_line_over_limit", "GET /" + std::string(70, 'a') + " HTTP/1.1\r\n\r\n", 400,
                        "a line of the request head is over 64 bytes"},
        HttpRefusalCase{"header_line_over_limit", "GET / HTTP/1.1\r\nx: " + std::string(70, 'a') + "\r\n\r\n", 400,
                        "a line of the request head is over 64 bytes"},
        HttpRefusalCase{"too_many_headers", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n", 400,
                        "the request has more than 3 header lines"},
        HttpRefusalCase{"head_over_cap", "GET / HTTP/1.1\r\n" + std::string(2000, 'a'), 400,
                        "the request head is over 1024 bytes"},
        // A length that is not a number leaves the framing unknown: never guessed.
        HttpRefusalCase{"length_not_a_number", "PUT / HTTP/1.1\r\nContent-Length: nope\r\n\r\n", 400,
                        "malformed request: bad Content-Length"},
        HttpRefusalCase{"no_version", "GET /\r\n\r\n", 400, "malformed request: bad target"},
        HttpRefusalCase{"body_over_limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890", 413,
                        "body of 11 bytes is over the 10 byte limit"},
        HttpRefusalCase{"chunked_body_over_limit",
                        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
                        413, "the body is over the 10 byte limit"},
        HttpRefusalCase{"body_cut_short", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 400,
                        "failed to fill whole buffer"},
        // A head the client did not finish is no request, whatever of it arrived.
        HttpRefusalCase{"nothing_sent", "", 400, std::string(kHttpCutHead)},
        HttpRefusalCase{"request_line_cut", "POST /hook HT", 400, std::string(kHttpCutHead)},
        HttpRefusalCase{"header_line_cut", "POST /hook HTTP/1.1\r\nContent-Le", 400, std::string(kHttpCutHead)},
        HttpRefusalCase{"no_empty_line", "POST /hook HTTP/1.1\r\nContent-Length: 0\r\n", 400,
                        std::string(kHttpCutHead)}),
    [](const auto& i) { return std::string(i.param.name); });

// Beast holds a field behind 16-bit offsets: a longer field that the head limit allows is a
// refusal, not an exception out of the layer.
TEST(HttpServerRead, AFieldLongerThanTheParserHoldsIsRefused) {
  HttpServerLimits limits = small_server_limits();
  limits.max_head_bytes = 1 << 20;
  limits.max_line_bytes = 1 << 20;
  auto r = read_sent_request("GET / HTTP/1.1\r\nX-Fill: " + std::string(70000, 'a') + "\r\n\r\n", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().text, "a line of the request head is over 65533 bytes");
}

// The limit holds for the whole head, its request line and blank line included: a head of
// exactly the limit is read, one byte more is refused.
TEST(HttpServerRead, TheHeadLimitCountsEveryByteOfTheHead) {
  HttpServerLimits limits = small_server_limits();
  limits.max_head_bytes = 1024;
  limits.max_line_bytes = 1024;
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  const std::string at_limit = start + std::string(1024 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_TRUE(read_sent_request(at_limit, limits));
  auto over = read_sent_request(start + std::string(1024 - start.size() - 3, 'a') + "\r\n\r\n", limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "the request head is over 1024 bytes");
  // Short lines the parser takes one by one count as well.
  std::string lines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 300; ++i) lines += "a: b\r\n";
  limits.max_header_lines = 1000;
  auto endless = read_sent_request(lines, limits);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text, "the request head is over 1024 bytes");
}

// A limit on the bytes before the blank line: a head that can no longer end within it is
// refused as soon as that shows, while one that may still end (its last bytes may begin the
// blank line) is waited for.
TEST(HttpServerRead, AHeadLimitBeforeTheBlankLineRefusesAtOnceWhatCannotEndInIt) {
  HttpServerLimits limits = small_server_limits();
  limits.max_head_bytes = 1024;
  limits.max_line_bytes = 2048;
  limits.head_limit_before_blank_line = true;
  limits.read_timeout = 300ms;
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  const auto head_of = [&](std::size_t before_blank) { return start + std::string(before_blank - start.size(), 'a'); };
  struct Case {
    std::string sent;
    std::string refusal;  // empty: the head is taken
  };
  const std::vector<Case> cases = {
      {head_of(1024) + "\r\n\r\n", ""},
      {head_of(1025) + "\r\n\r\n", "the request head is over 1024 bytes"},
      {head_of(1025), "the request head is over 1024 bytes"},
      {head_of(1027), "the request head is over 1024 bytes"},
      {head_of(1024) + "\r\n\r", "timed out waiting for the client to send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.size());
    HttpSocketPair pair;
    // The client's side stays open: a reader that waited would end in the read limit.
    ASSERT_EQ(::write(pair.client.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    HttpConnection connection(std::move(pair.server), limits);
    auto head = connection.read_head();
    if (c.refusal.empty()) {
      EXPECT_TRUE(head) << head.error().text;
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().text, c.refusal);
    }
  }
}

// The body limit is judged on the declared length, before a byte of the body is read: the
// client here sends no body at all, so waiting for one would end in the read limit instead.
TEST(HttpServerRead, ADeclaredBodyOverTheCapIsRefusedUnread) {
  HttpSocketPair pair;
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n";
  ASSERT_EQ(::write(pair.client.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
  HttpConnection connection(std::move(pair.server), small_server_limits());
  ASSERT_TRUE(connection.read_head());
  const auto started = std::chrono::steady_clock::now();
  auto body = connection.read_body();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().status, 413);
  EXPECT_EQ(body.error().text, "body of 1073741824 bytes is over the 10 byte limit");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the refusal waited for the body";
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// A client that waits for "100 Continue" before it sends its body is told to go on when the body
// is taken, and only then.
TEST(HttpServerRead, AnExpectingClientIsToldToContinue) {
  HttpSocketPair pair;
  const std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  ASSERT_EQ(::write(pair.client.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string interim;
  std::thread client([&, fd = pair.client.get()] {
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) interim.assign(buf, static_cast<std::size_t>(n));
    if (::write(fd, "abc", 3) != 3) interim += " (body not sent)";
  });
  HttpConnection connection(std::move(pair.server), small_server_limits());
  ASSERT_TRUE(connection.read_head());
  auto body = connection.read_body();
  client.join();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "abc");
}

// A head without end (64 MiB of one line) is refused once it reaches the head cap; the server
// stops reading there, so neither its memory nor what the client got to send grows with it.
TEST(HttpServerRead, AHeadWithoutEndIsRefusedAtItsCapWithMemoryBounded) {
  HttpSocketPair pair;
  const std::size_t before = resident_kib();
  std::atomic<std::size_t> sent{0};
  std::thread endless([&] {
    const std::string chunk(1 << 20, 'a');
    const int fd = pair.client.get();
    for (int i = 0; i < 64; ++i) {
      std::size_t off = 0;
      while (off < chunk.size()) {
        const ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
      }
    }
  });
  HttpServerLimits limits = small_server_limits();
  limits.max_head_bytes = 64 * 1024;
  limits.max_line_bytes = 16384;
  {
    HttpConnection connection(std::move(pair.server), limits);
    auto head = connection.read_head();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().status, 400);
    EXPECT_EQ(head.error().text, "the request head is over 65536 bytes");
    EXPECT_TRUE(connection.write(http_plain_response(400, head.error().text)));
    connection.finish();
  }
  endless.join();
  EXPECT_LT(sent.load(), std::size_t{8} << 20);
  EXPECT_LT(resident_kib(), before + 16 * 1024);
}

// A client that goes silent is given up after the read limit; one that sends a byte at a time,
// never silent for long, is cut at the whole-request deadline; the cancel flag cuts either.
TEST(HttpServerRead, SilentTricklingAndCancelledClientsAreCut) {
  {
    HttpSocketPair pair;
    HttpServerLimits limits = small_server_limits();
    limits.read_timeout = 50ms;
    HttpConnection connection(std::move(pair.server), limits);
    auto head = connection.read_head();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().text, "timed out waiting for the client to send");
  }
  {
    HttpSocketPair pair;
    HttpServerLimits limits = small_server_limits();
    limits.read_timeout = 500ms;
    limits.request_timeout = 1200ms;
    std::atomic<bool> done{false};
    std::thread trickle([&, fd = pair.client.get()] {
      const std::string request = "GET / HTTP/1.1\r\n" + std::string(500, 'x');
      for (char c : request) {
        if (done || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    HttpConnection connection(std::move(pair.server), limits);
    auto head = connection.read_head();
    done = true;
    trickle.join();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().status, 400);
    EXPECT_EQ(head.error().text, "the request took too long to arrive");
  }
  {
    HttpSocketPair pair;
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      cancel = true;
    });
    HttpConnection connection(std::move(pair.server), small_server_limits(), &cancel);
    auto head = connection.read_head();
    stopper.join();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().status, 503);
    EXPECT_EQ(head.error().text, "the server is stopping");
  }
}

// A loopback client: sends `bytes` and reads the answer until the server closes.
std::string http_exchange(const HttpListener& listener, const std::string& bytes, int family = AF_INET) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(listener.port());
    a6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(listener.port());
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return "connect failed";
  timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return "send failed";
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// Runs a serving loop on a thread until stopped.
struct HttpTestServer {
  HttpListener listener;
  std::atomic<bool> stop{false};
  std::expected<void, std::string> outcome;
  std::thread thread;

  HttpTestServer(HttpListener l, HttpServeOptions options, HttpHandler handler, bool threaded)
      : listener(std::move(l)) {
    options.stop_requested = [this] { return stop.load(); };
    thread = std::thread([this, options = std::move(options), handler = std::move(handler), threaded] {
      outcome = threaded ? serve_with_threads(listener, options, handler)
                         : serve_one_at_a_time(listener, options, handler);
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~HttpTestServer() { finish(); }
};

HttpListener bind_loopback_listener(std::string_view address = "127.0.0.1:0") {
  auto l = tcp_listener_bind(address);
  EXPECT_TRUE(l) << l.error();
  return std::move(*l);
}

// The answer goes out exactly as the handler made it, in pieces when it streams; a kept
// connection is answered after its handler returned, while the listener went on serving.
TEST(HttpServerServe, AnswersAreWrittenAsGivenAndAKeptReplyLater) {
  std::mutex kept_mu;
  std::vector<HttpKeptReply> kept;
  HttpTestServer server(
      bind_loopback_listener(), HttpServeOptions{},
      [&](HttpConnection& c) {
        auto head = c.read_head();
        if (!head) return;
        if (head->target == "/hold") {
          std::lock_guard lock(kept_mu);
          kept.push_back(c.keep());
          return;
        }
        // Header lines in our order and spelling, then two frames of a streamed body.
        c.write("HTTP/1.1 200 OK\r\nx-Second: b\r\nA-First: a\r\nConnection: close\r\n\r\n");
        c.write("frame 1\n");
        c.write("frame 2\n");
      },
      false);
  std::string held_answer;
  std::thread held([&] { held_answer = http_exchange(server.listener, "GET /hold HTTP/1.1\r\n\r\n"); });
  // The held client waits; the next one is served meanwhile.
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lock(kept_mu);
    if (!kept.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(http_exchange(server.listener, "GET /stream HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nx-Second: b\r\nA-First: a\r\nConnection: close\r\n\r\nframe 1\nframe 2\n");
  server.finish();
  {
    std::lock_guard lock(kept_mu);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].write(http_plain_response(503, "retry")));
    kept[0].finish();
  }
  held.join();
  EXPECT_EQ(held_answer,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nretry");
  EXPECT_TRUE(server.outcome);
}

// 200 clients at once against a cap of 8 threads: every one is answered, never more than 8
// handlers run together, and more than one does.
TEST(HttpServerServe, TwoHundredConnectionsAtOnceUnderTheThreadCap) {
  std::atomic<int> running{0}, most{0};
  HttpServeOptions options;
  options.max_threads = 8;
  HttpTestServer server(
      bind_loopback_listener(), options,
      [&](HttpConnection& c) {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        auto head = c.read_head();
        std::this_thread::sleep_for(5ms);
        --running;
        if (head) c.write(http_plain_response(200, head->target));
      },
      true);
  constexpr int kClients = 200;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      answers[i] = http_exchange(server.listener, "GET /c" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    });
  for (auto& t : clients) t.join();
  server.finish();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(answers[i].ends_with("\r\n\r\n/c" + std::to_string(i))) << answers[i];
  EXPECT_LE(most.load(), 8);
  EXPECT_GT(most.load(), 1);
  EXPECT_TRUE(server.outcome);
}

// A connection that keeps its head unfinished.
UniqueFd http_unfinished_head(const HttpListener& listener, const std::string& part = "GET / HTTP/1.1\r\nX-A: ") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listener.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  (void)::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
  return fd;
}

std::string http_read_until_closed(int fd) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// Clients that send their heads slowly hold no thread: with two threads and forty unfinished
// heads (more than the cap per address), a whole request is still answered, the oldest of one
// address is let go once a new one comes over the cap, and a head not done by the head limit is
// refused where it waits.
TEST(HttpServerServe, UnfinishedHeadsHoldNoThreadAndAreCutByAddressAndTime) {
  HttpServeOptions options;
  options.max_threads = 2;
  options.max_waiting_heads_per_address = 32;
  options.limits.read_timeout = 60000ms;
  options.limits.head_timeout = 3000ms;
  std::atomic<int> handled{0};
  HttpTestServer server(
      bind_loopback_listener(), options,
      [&](HttpConnection& c) {
        if (!c.read_head()) return;
        ++handled;
        c.write(http_plain_response(200, "ok"));
      },
      true);
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 40; ++i) slow.push_back(http_unfinished_head(server.listener));
  // Served while forty heads are open (the call itself waits at most 30 s).
  EXPECT_EQ(http_exchange(server.listener, "GET /healthz HTTP/1.1\r\n\r\n"),
            http_plain_response(200, "ok"));
  // The first eight (40 over a cap of 32, and the whole request above) were let go.
  const std::string first = http_read_until_closed(slow[0].get());
  EXPECT_EQ(first, http_plain_response(429, "too many unfinished requests"));
  // The newest one is cut by the head limit, never reaching a handler.
  EXPECT_EQ(http_read_until_closed(slow.back().get()), http_plain_response(408, "the request took too long to arrive"));
  EXPECT_EQ(handled.load(), 1);
  server.finish();
}

// A connection that never sends a byte is closed without an answer when its time is up (a
// browser's spare connection would read any answer as the reply to its next request); one
// whose head began is told 408.
TEST(HttpServerServe, ASilentConnectionIsClosedUnansweredAndABegunHeadIsTold408) {
  HttpServeOptions options;
  options.limits.head_timeout = 300ms;
  HttpTestServer server(
      bind_loopback_listener(), options,
      [](HttpConnection& c) {
        if (c.read_head()) c.write(http_plain_response(200, "ok"));
      },
      true);
  UniqueFd silent = http_unfinished_head(server.listener, "");
  UniqueFd begun = http_unfinished_head(server.listener, "GET / HT");
  EXPECT_EQ(http_read_until_closed(silent.get()), "");
  EXPECT_EQ(http_read_until_closed(begun.get()), http_plain_response(408, "the request took too long to arrive"));
  server.finish();
}

// With the blank line left out of the head limit, a head that can no longer end within it is
// refused as soon as its bytes show it, never left to the head timer: every length from one
// byte over up to the four the blank line would take.
TEST(HttpServerServe, AHeadPastTheLimitIsRefusedAtOnceWhateverItsLength) {
  HttpServeOptions options;
  options.limits.max_head_bytes = 1024;
  options.limits.max_line_bytes = 2048;
  options.limits.head_limit_before_blank_line = true;
  options.limits.head_timeout = 60000ms;
  options.limits.read_timeout = 60000ms;
  HttpTestServer server(
      bind_loopback_listener(), options,
      [](HttpConnection& c) {
        auto head = c.read_head();
        c.write(head ? http_plain_response(200, "ok") : http_plain_response(head.error().status, head.error().text));
      },
      true);
  const std::string line = "GET / HTTP/1.1\r\nX-Fill: ";
  for (std::size_t over = 1; over <= 4; ++over) {
    // The answer comes while the client still holds its connection open (the exchange gives
    // up after 30 s).
    const std::string head = line + std::string(1024 + over - line.size(), 'a');
    EXPECT_EQ(http_exchange(server.listener, head), http_plain_response(400, "the request head is over 1024 bytes"))
        << over << " bytes over";
  }
  const std::string exact = line + std::string(1024 - line.size(), 'a') + "\r\n\r\n";
  EXPECT_EQ(http_exchange(server.listener, exact), http_plain_response(200, "ok"));
  server.finish();
}

// Bodies asked for with read_body_then are read by the serving loop: with one thread and
// bodies that stall half way, another request is answered; a stalled body reaches its
// continuation as 408 once the read limit passes, a finished one with its bytes, and one over
// the cap per address (heads and bodies still arriving count together) with 429.
TEST(HttpServerServe, SlowBodiesHoldNoThreadAndReachTheirContinuation) {
  HttpServeOptions options;
  options.max_threads = 1;
  options.max_waiting_heads_per_address = 6;
  options.limits.read_timeout = 1500ms;
  HttpTestServer server(
      bind_loopback_listener(), options,
      [](HttpConnection& c) {
        auto head = c.read_head();
        if (!head) return;
        if (head->method == "GET") {
          c.write(http_plain_response(200, "probe"));
          return;
        }
        c.read_body_then(std::nullopt, [](HttpConnection& c, std::expected<std::string, HttpRefusal> body) {
          c.write(body ? http_plain_response(200, "body " + *body)
                       : http_plain_response(body.error().status, body.error().text));
        });
      },
      true);
  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab";
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 6; ++i) slow.push_back(http_unfinished_head(server.listener, post));
  // Let every slow client's head reach its handler, which hands the body back to the loop.
  std::this_thread::sleep_for(300ms);
  // A seventh request from the same address lets the oldest slow body go, and is answered.
  EXPECT_EQ(http_exchange(server.listener, "GET /healthz HTTP/1.1\r\n\r\n"), http_plain_response(200, "probe"));
  EXPECT_EQ(http_read_until_closed(slow[0].get()), http_plain_response(429, "too many unfinished requests"));
  ASSERT_EQ(::send(slow[1].get(), "cd", 2, MSG_NOSIGNAL), 2);
  EXPECT_EQ(http_read_until_closed(slow[1].get()), http_plain_response(200, "body abcd"));
  EXPECT_EQ(http_read_until_closed(slow[2].get()), http_plain_response(408, "timed out waiting for the client to send"));
  server.finish();
}

// Resident bytes of this process.
std::size_t http_test_resident_bytes() {
  // Freed memory the allocator still holds is handed back first, so what is left is in use.
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A body waiting in the loop keeps the bytes it holds, not the room its head took: two hundred
// requests with heads of nearly a megabyte, whose bodies then stall, leave far less than the
// two hundred megabytes their heads took held (the bound is loose on purpose).
TEST(HttpServerServe, ABodyWaitingInTheLoopDoesNotKeepItsHeadsRoom) {
  HttpServeOptions options;
  options.limits.max_head_bytes = 1024 * 1024;
  options.limits.max_line_bytes = 1024 * 1024 + 4;
  options.limits.head_limit_before_blank_line = true;
  options.limits.read_timeout = 60000ms;
  options.max_waiting_heads_per_address = 1024;
  options.max_waiting_bytes = 1024ull * 1024 * 1024;
  std::atomic<int> asked{0};
  HttpTestServer server(
      bind_loopback_listener(), options,
      [&](HttpConnection& c) {
        if (!c.read_head()) return;
        c.read_body_then(std::nullopt, [](HttpConnection&, std::expected<std::string, HttpRefusal>) {});
        ++asked;
      },
      true);
  std::string head = "POST / HTTP/1.1\r\n";
  for (int line = 0; line < 16; ++line) head += "X-Fill: " + std::string(60000, 'a') + "\r\n";
  head += "Content-Length: 10\r\n\r\nab";
  const std::size_t before = http_test_resident_bytes();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(http_unfinished_head(server.listener, ""));
    std::size_t sent = 0;
    while (sent < head.size()) {
      const ssize_t n = ::send(clients.back().get(), head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  for (int i = 0; i < 3000 && asked.load() < 200; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(asked.load(), 200);
  std::this_thread::sleep_for(200ms);  // every one handed back to the loop
  // Compared as a sum: the resident size may also have shrunk meanwhile (pages given back or
  // swapped out on a loaded machine), where a difference of unsigned sizes would wrap.
  EXPECT_LT(http_test_resident_bytes(), before + 100u * 1024 * 1024);
  clients.clear();
  server.finish();
}

TEST(HttpServerBind, IPv4AndIPv6AndTheirErrors) {
  for (auto [address, family, prefix] : {std::tuple{"127.0.0.1:0", AF_INET, "127.0.0.1:"},
                                         std::tuple{"[::1]:0", AF_INET6, "[::1]:"}}) {
    auto listener = tcp_listener_bind(address);
    ASSERT_TRUE(listener) << address << ": " << listener.error();
    EXPECT_TRUE(listener->address().starts_with(prefix)) << listener->address();
    EXPECT_GT(listener->port(), 0);
    HttpTestServer server(std::move(*listener), HttpServeOptions{},
                          [](HttpConnection& c) {
                            if (c.read_head()) c.write(http_plain_response(200, c.peer_address()));
                          },
                          false);
    const std::string answer = http_exchange(server.listener, "GET / HTTP/1.1\r\n\r\n", family);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find(prefix), std::string::npos) << "the peer's address: " << answer;
  }
  EXPECT_EQ(http_host_port("::1", 80), "[::1]:80");
  EXPECT_EQ(http_host_port("[::1]", 80), "[::1]:80");
  EXPECT_EQ(http_host_port("localhost", 80), "localhost:80");

  auto taken = bind_loopback_listener();
  const std::pair<std::string, std::string> errors[] = {
      {"127.0.0.1:" + std::to_string(taken.port()), "Address already in use"},
      {"192.0.2.1:0", "Cannot assign requested address"},
      {"127.0.0.1", "no port in the address (host:port)"},
  };
  for (const auto& [address, text] : errors) {
    auto r = tcp_listener_bind(address);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error(), text) << address;
  }
  // The resolver's own text, whatever it says.
  for (const char* address : {"no.such.host.invalid:1", "127.0.0.1:http"}) {
    auto r = tcp_listener_bind(address);
    ASSERT_FALSE(r) << address;
    EXPECT_FALSE(r.error().empty());
  }
}

}  // namespace
}  // namespace sorbel
