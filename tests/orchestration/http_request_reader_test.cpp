// The spool listener's request reading, driven over a socket pair with small limits: what a
// request becomes (method, path, headers in first-seen order with the later value, the body),
// which refusal each malformed or oversized head gets, and the two timeouts, told apart.

#include "engine/orchestration/listen/http_request_reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/unique_fd.h"

namespace sorbel {
namespace {

using namespace std::chrono_literals;

constexpr HttpReadLimits kSmallLimits{64, 3, 10, 2000ms, 5000ms};

// A connected pair: `client` writes the request, `server` is read.
struct SocketPair {
  UniqueFd client, server;
  SocketPair() {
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

std::expected<ReceivedHttpRequest, HttpRefusal> read_whole(const std::string& bytes,
                                                           const HttpReadLimits& limits = kSmallLimits) {
  SocketPair pair;
  pair.send_and_close(bytes);
  return read_http_request(pair.server.get(), limits);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(HttpRequestReader, ARequestBecomesMethodPathHeadersAndBody) {
  auto r = read_whole("POST  /hook?x=1 HTTP/1.1\r\nX-Id: 1\r\nContent-Length: 99\r\nno colon here\r\n"
                      "x-id:  2 \r\nContent-Length: 4\r\n\r\nbodyEXTRA",
                      HttpReadLimits{64, 5, 10, 2000ms, 5000ms});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/hook?x=1");
  // A repeated name keeps its first place and takes the later value; so does Content-Length.
  EXPECT_EQ(r->headers, (Headers{{"x-id", "2"}, {"content-length", "4"}}));
  EXPECT_EQ(r->body, "body");
}

struct RefusalCase {
  std::string_view name;
  std::string request;
  int status;
  std::string text;
};

constexpr std::string_view kCutHead =
    "the connection ended before the request head did (no empty line after the headers)";

class HttpRequestRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(HttpRequestRefusals, AnswerWithTheirStatus) {
  auto r = read_whole(GetParam().request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, GetParam().status);
  EXPECT_EQ(r.error().text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRequestRefusals,
    testing::Values(
        RefusalCase{"line_over_limit", "GET /" + std::string(70, 'a') + " HTTP/1.1\r\n\r\n", 400,
                    "a line of the request head is over 64 bytes"},
        RefusalCase{"not_utf8", "GET /\xff HTTP/1.1\r\n\r\n", 400, "stream did not contain valid UTF-8"},
        RefusalCase{"too_many_headers", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n", 400,
                    "the request has more than 3 header lines"},
        // The chunked header is refused where it stands, before later lines are counted.
        RefusalCase{"chunked_first",
                    "GET / HTTP/1.1\r\nTransfer-Encoding: GZIP, Chunked\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n", 411,
                    "chunked bodies are not accepted; send Content-Length"},
        RefusalCase{"body_over_limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890", 413,
                    "body of 11 bytes is over the 10 byte limit"},
        RefusalCase{"body_cut_short", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 400,
                    "failed to fill whole buffer"},
        // A head the client did not finish is no request, whatever of it arrived.
        RefusalCase{"nothing_sent", "", 400, std::string(kCutHead)},
        RefusalCase{"request_line_cut", "POST /hook HT", 400, std::string(kCutHead)},
        RefusalCase{"header_line_cut", "POST /hook HTTP/1.1\r\nContent-Le", 400, std::string(kCutHead)},
        RefusalCase{"no_empty_line", "POST /hook HTTP/1.1\r\nContent-Length: 0\r\n", 400,
                    std::string(kCutHead)}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(HttpRequestReader, ASilentClientAndASlowOneAreToldApart) {
  // Silence longer than the idle limit.
  {
    SocketPair pair;
    const HttpReadLimits limits{64, 3, 10, 50ms, 5000ms};
    auto r = read_http_request(pair.server.get(), limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().text, "timed out waiting for the client to send");
  }
  // Bytes that keep coming, but not the whole head within the connection limit.
  {
    SocketPair pair;
    const HttpReadLimits limits{64, 100, 10, 1000ms, 200ms};
    std::thread trickle([&] {
      for (int i = 0; i < 20; ++i) {
        if (::write(pair.client.get(), "a: b\r\n", 6) != 6) return;
        std::this_thread::sleep_for(30ms);
      }
    });
    auto r = read_http_request(pair.server.get(), limits);
    trickle.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the request took too long to arrive");
  }
}

}  // namespace
}  // namespace sorbel
