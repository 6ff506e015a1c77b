// Console answers: the builders, the parts an HTTP layer sends, and the raw HTTP/1.1 writer.
// Neither way out may put a control character of a handler's text on the wire.
#include "console/server/response.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

TEST(RequestAnswerBuilders, JsonErrorAndForbiddenForms) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = "caf\xC3\xA9";
  value["list"] = Json::array({true, nullptr});
  ConsoleResponse ok = answer_json(value);
  EXPECT_EQ(ok.status, "200 OK");
  EXPECT_EQ(ok.content_type, "application/json");
  // Compact, members in insertion order, non-ASCII text as UTF-8.
  EXPECT_EQ(ok.body, "{\"z\":1,\"a\":\"caf\xC3\xA9\",\"list\":[true,null]}");
  EXPECT_TRUE(ok.headers.empty());

  // A value holding bytes that are not UTF-8 still answers a body every client can parse.
  ConsoleResponse lossy = answer_json(Json{{"name", "a\xFF" "b"}});
  EXPECT_EQ(lossy.body, "{\"name\":\"a\xEF\xBF\xBD" "b\"}");

  ConsoleResponse error = answer_json_error("409 Conflict", "pipeline \"p\" is running\n");
  EXPECT_EQ(error.status, "409 Conflict");
  EXPECT_EQ(error.content_type, "application/json");
  EXPECT_EQ(error.body, R"({"error":"pipeline \"p\" is running\n"})");

  ConsoleResponse forbidden = answer_forbidden("blocked: cross-origin or non-local request");
  EXPECT_EQ(forbidden.status, "403 Forbidden");
  EXPECT_EQ(forbidden.content_type, "text/plain");
  EXPECT_EQ(forbidden.body, "blocked: cross-origin or non-local request");

  ConsoleResponse made = make_response("201 Created", "text/html; charset=utf-8", "<p>");
  EXPECT_EQ(made.status, "201 Created");
  EXPECT_TRUE(made.headers.empty());
}

struct RequestAnswerCase {
  std::string_view name;
  ConsoleResponse response;
  HttpAnswer want;
};

class RequestHttpAnswer : public testing::TestWithParam<RequestAnswerCase> {};

TEST_P(RequestHttpAnswer, Converts) { EXPECT_EQ(http_answer_of(GetParam().response), GetParam().want); }

const HttpAnswer kRequestBare500{500, {}, ""};

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHttpAnswer,
    testing::Values(
        RequestAnswerCase{"plain", {"200 OK", "application/json", "{}", {}},
                          {200, {{"Content-Type", "application/json"}}, "{}"}},
        RequestAnswerCase{"letters_give_500", {"abc", "text/plain", "x", {}},
                          {500, {{"Content-Type", "text/plain"}}, "x"}},
        RequestAnswerCase{"words_after_the_code_dropped", {"600 Whatever Here", "text/plain", "x", {}},
                          {600, {{"Content-Type", "text/plain"}}, "x"}},
        RequestAnswerCase{"below_100", {"99 Low", "text/plain", "", {}},
                          {500, {{"Content-Type", "text/plain"}}, ""}},
        RequestAnswerCase{"above_999", {"1000 High", "text/plain", "", {}},
                          {500, {{"Content-Type", "text/plain"}}, ""}},
        RequestAnswerCase{"empty_status", {"", "text/plain", "", {}},
                          {500, {{"Content-Type", "text/plain"}}, ""}},
        RequestAnswerCase{"extra_headers_in_order",
                          {"200 OK", "text/plain", "", {"Set-Cookie: a=1; Path=/", "X-B: two: parts"}},
                          {200,
                           {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1; Path=/"}, {"X-B", "two: parts"}},
                           ""}},
        RequestAnswerCase{"line_without_separator_dropped", {"200 OK", "text/plain", "b", {"X-A:1", "X-B: 2"}},
                          {200, {{"Content-Type", "text/plain"}, {"X-B", "2"}}, "b"}},
        RequestAnswerCase{"line_feed_in_value", {"200 OK", "text/plain", "b", {"Set-Cookie: a=1\nX-Evil: 1"}},
                          kRequestBare500},
        RequestAnswerCase{"carriage_return_in_value", {"200 OK", "text/plain", "b", {"Location: /x\r"}},
                          kRequestBare500},
        RequestAnswerCase{"nul_in_value", {"200 OK", "text/plain", "b", {std::string("X-A: a\0b", 8)}},
                          kRequestBare500},
        RequestAnswerCase{"bad_header_name", {"200 OK", "text/plain", "b", {"X A: 1"}}, kRequestBare500},
        RequestAnswerCase{"empty_header_name", {"200 OK", "text/plain", "b", {": 1"}}, kRequestBare500},
        RequestAnswerCase{"line_feed_in_content_type", {"200 OK", "text/plain\r\nX-Evil: 1", "b", {}},
                          kRequestBare500},
        RequestAnswerCase{"tab_and_high_bytes_allowed", {"200 OK", "text/plain", "", {"X-A: a\tb\xC3\xA9"}},
                          {200, {{"Content-Type", "text/plain"}, {"X-A", "a\tb\xC3\xA9"}}, ""}}),
    [](const auto& i) { return std::string(i.param.name); });

struct RequestRawCase {
  std::string_view name;
  ConsoleResponse response;
  std::string head;
  bool send_body;
};

class RequestRawHead : public testing::TestWithParam<RequestRawCase> {};

TEST_P(RequestRawHead, Forms) {
  RawResponseHead got = raw_response_head(GetParam().response);
  EXPECT_EQ(got.head, GetParam().head);
  EXPECT_EQ(got.send_body, GetParam().send_body);
}

const std::string kRequestRawBare =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRawHead,
    testing::Values(
        RequestRawCase{"with_headers",
                       {"401 Unauthorized", "application/json", "{\"a\":\"\xC3\xA9\"}", {"Set-Cookie: s=1", "nocolon"}},
                       "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
                       "Set-Cookie: s=1\r\nConnection: close\r\n\r\n",
                       true},
        RequestRawCase{"status_without_code", {"abc", "text/plain", "xy", {}},
                       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                       "Connection: close\r\n\r\n",
                       true},
        RequestRawCase{"line_feed_in_header", {"200 OK", "text/plain", "xy", {"X-A: 1\r\nX-B: 2"}},
                       kRequestRawBare, false},
        RequestRawCase{"line_feed_in_status", {"200 OK\r\nX-B: 2", "text/plain", "xy", {}}, kRequestRawBare,
                       false},
        RequestRawCase{"line_feed_in_content_type", {"200 OK", "text/plain\n", "xy", {}}, kRequestRawBare,
                       false}),
    [](const auto& i) { return std::string(i.param.name); });

std::string request_read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(RequestRawWrite, WritesHeadThenBodyAndReportsAGonePeer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ConsoleResponse response = make_response("200 OK", "text/plain", "hello");
  ASSERT_TRUE(write_raw_response(fds[0], response).has_value());
  ::shutdown(fds[0], SHUT_WR);
  EXPECT_EQ(request_read_all(fds[1]),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  ::close(fds[1]);
  // The peer is gone: an error text, and no SIGPIPE ends the test program.
  auto gone = write_raw_response(fds[0], response);
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(gone.error().empty());
  ::close(fds[0]);

  // A response that may not be written goes out as the bare 500 without its body.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  response.headers.push_back("Location: /a\n\nsmuggled");
  ASSERT_TRUE(write_raw_response(fds[0], response).has_value());
  ::shutdown(fds[0], SHUT_WR);
  EXPECT_EQ(request_read_all(fds[1]), kRequestRawBare);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace sorbel
