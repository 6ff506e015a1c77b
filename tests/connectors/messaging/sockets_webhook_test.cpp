// The webhook listener source, driven over loopback sockets: what each sender receives and
// when, the refusals, and the rows requests become.

#include "engine/connectors/messaging/webhook_source.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "engine/exec/loop/run_entry.h"
#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::messaging_testing {
namespace {

constexpr std::string_view kHookOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
constexpr std::string_view kHookRetry =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\nConnection: close\r\n\r\nretry";

// One sender: connects once the stage listens, sends its bytes, reads what comes back.
class HookSender {
 public:
  HookSender(int port, std::string_view request) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = testing_peers::loopback_address(port);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (fd_ >= 0 && !request.empty()) {
      const ssize_t n = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      request.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ~HookSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether any byte or the end arrives within `ms`.
  bool answered_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Everything up to the server's close.
  std::string reply() {
    std::string out;
    char buf[4096];
    while (answered_within(10000)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

std::string hook_post(std::string_view path, std::string_view body, std::string_view extra_headers = {}) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}", path, extra_headers,
                     body.size(), body);
}

Json hook_settings(int port, std::uint64_t max_requests, std::uint64_t timeout_ms, Json path_filter = nullptr) {
  return Json{{"node_id", "hooks"},
              {"path_filter", std::move(path_filter)},
              {"max_requests", max_requests},
              {"timeout_ms", timeout_ms},
              {"port", port}};
}

// The stage on a thread of its own, as the run loop would call it.
class HookStage {
 public:
  HookStage(StageRun& run, Json settings)
      : thread_([&run, this, s = std::move(settings)] { result_ = run.call("run_webhook_source", s, "hooks"); }) {}
  Result<std::string>& finish() {
    thread_.join();
    return result_;
  }

 private:
  Result<std::string> result_ = std::string();
  std::thread thread_;
};

TEST(WebhookSource, SendersAreAnsweredAfterTheRunByTheRunEntry) {
  for (bool run_ok : {true, false}) {
    StageRun run;
    auto held = std::make_shared<Locked<std::vector<HeldConnection>>>();
    run.ctx().held_connections = held;
    const int port = testing_peers::free_loopback_port();
    HookStage stage(run, hook_settings(port, 1, 20000));
    HookSender sender(port, hook_post("/in", R"({"id": 7, "kind": "order"})"));
    auto& r = stage.finish();
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, fmt::format("webhook: collected 1 request(s) (1 row(s)) on :{} -> hooks", port));
    EXPECT_EQ(run.rows("SELECT id, kind FROM hooks"), Json::parse(R"([{"id":7,"kind":"order"}])"));
    // The stage has ended, the run has not: the sender waits.
    EXPECT_FALSE(sender.answered_within(100));
    EXPECT_EQ(held->value.size(), 1u);
    answer_held_connections(*held, run_ok);
    EXPECT_EQ(sender.reply(), run_ok ? kHookOk : kHookRetry);
  }
}

TEST(WebhookSource, RefusalsFiltersAndTheRequestThatCounts) {
  StageRun run;
  const int port = testing_peers::free_loopback_port();
  testing::internal::CaptureStderr();
  HookStage stage(run, hook_settings(port, 1, 20000, "/hooks"));
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(not_found.size(), 64u);
  struct Refused {
    std::string_view name;
    std::string request;
    std::string reply;
  };
  const Refused refused[] = {
      {"chunked",
       "POST /hooks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"body_over_the_limit", "POST /hooks HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"outside_the_filter", hook_post("/other", "{}"), not_found},
      {"filter_is_case_sensitive", hook_post("/Hooks", "{}"), not_found},
  };
  for (const Refused& c : refused) {
    HookSender sender(port, c.request);
    EXPECT_EQ(sender.reply(), c.reply) << c.name;
  }
  // Bytes past the declared length are not part of the body; a repeated header keeps its last
  // value.
  HookSender counted(port, hook_post("/hooks/a?x=1", "a=1&b=2", "X-A: 1\r\nX-A: 2\r\n") + "XYZ");
  EXPECT_EQ(counted.reply(), kHookOk);  // no run entry: the stage answers after landing
  auto& r = stage.finish();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, fmt::format("webhook: collected 1 request(s) (1 row(s)) on :{} -> hooks", port));
  EXPECT_NE(err.find("webhook: skipping request (411): chunked bodies are not accepted; send Content-Length\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("webhook: skipping request (400): request body too large (16777217 bytes; max 16777216)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(run.rows("SELECT method, path, body, headers FROM hooks"), Json::parse(R"([{"method":"POST",
      "path":"/hooks/a?x=1","body":"a=1&b=2","headers":{"Host":"x","X-A":"2","Content-Length":"7"}}])"));
}

TEST(WebhookSource, BodiesAsRows) {
  struct Case {
    std::string_view name, body, rows;
  };
  const Case cases[] = {
      {"object", R"( {"a":1} )", R"([{"a":1}])"},
      {"array_fans_out", R"([{"a":1},{"a":2},7])", R"([{"a":1},{"a":2},{"value":7}])"},
      {"empty_array", "[]", "[]"},
      {"form", "a=1", R"([{"method":"POST","path":"/p","body":"a=1","headers":{"H":"v"}}])"},
      {"no_body", "", R"([{"method":"POST","path":"/p","body":"","headers":{"H":"v"}}])"},
      {"json_string", R"("hi")", R"([{"method":"POST","path":"/p","body":"\"hi\"","headers":{"H":"v"}}])"},
      {"invalid_utf8", "a\xff", R"([{"method":"POST","path":"/p","body":"a\ufffd","headers":{"H":"v"}}])"},
  };
  for (const Case& c : cases) {
    InboundRequest request{"POST", "/p", {{"H", "v"}}, std::string(c.body)};
    Json got = Json::array();
    for (const auto& row : webhook_request_rows(request)) got.push_back(row.get());
    EXPECT_EQ(got, Json::parse(c.rows)) << c.name;
  }
}

TEST(WebhookSource, FailedLandingCancelAndBindErrors) {
  {
    // A request whose body gives no row: nothing to land, so the held sender is told to retry.
    StageRun run;
    auto held = std::make_shared<Locked<std::vector<HeldConnection>>>();
    run.ctx().held_connections = held;
    const int port = testing_peers::free_loopback_port();
    HookStage stage(run, hook_settings(port, 1, 20000));
    HookSender sender(port, hook_post("/", "[]"));
    auto& r = stage.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hooks: query returned 0 records and no schema is declared to type an empty result");
    EXPECT_EQ(sender.reply(), kHookRetry);
    EXPECT_TRUE(held->value.empty());
  }
  {
    // A stop while listening: the held sender's connection is closed without a reply.
    StageRun run;
    const int port = testing_peers::free_loopback_port();
    HookStage stage(run, hook_settings(port, 2, 20000));
    HookSender sender(port, hook_post("/", R"({"a":1})"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.ctx().cancel->store(true);
    auto& r = stage.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(sender.reply(), "");
  }
  {
    // Nobody calls within the window; and a port already taken.
    StageRun run;
    const int port = testing_peers::free_loopback_port();
    auto quiet = run.call("run_webhook_source", hook_settings(port, 1, 100), "hooks");
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().message(),
              "hooks: query returned 0 records and no schema is declared to type an empty result");
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testing_peers::loopback_address(port);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    auto busy = run.call("run_webhook_source", hook_settings(port, 1, 100), "hooks");
    ::close(taken);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), fmt::format("webhook bind 127.0.0.1:{}: Address already in use", port));
  }
}

}  // namespace
}  // namespace sorbel::messaging_testing
