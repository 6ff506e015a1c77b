// Endpoint URLs, headers, retries, budgets and the parallel runner shared by the AI steps,
// against a loopback endpoint.

#include "engine/code/ai/request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/ai_peer.h"
#include "tests/support/hung_peer.h"

namespace sorbel {
namespace {

using testing_support::AiPeer;
using testing_support::AiPeerReply;
using testing_support::AiPeerRequest;
using testing_support::chat_reply;

// Checks how AI steps build and send their HTTP requests, mostly against peers on loopback that
// answer from a lambda and record what they received. Pure functions for URLs and headers come
// first, then sending with retries, cancellation and size limits, then budgets and the worker
// pool. A send returns a result holding an optional: an error for failures, an empty optional when
// the budget refuses the request, and otherwise the reply. Several tests measure elapsed time, so
// their bounds leave slack for a slow machine.
struct UrlCase {
  const char* name;
  const char* base;
  std::optional<std::string> path;
  const char* url;
};
class AiEndpointUrl : public testing::TestWithParam<UrlCase> {};
TEST_P(AiEndpointUrl, Joins) {
  EXPECT_EQ(ai_endpoint_url(GetParam().base, GetParam().path, "/v1/chat/completions"), GetParam().url);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, AiEndpointUrl,
    testing::Values(UrlCase{"default", "http://h", std::nullopt, "http://h/v1/chat/completions"},
                    UrlCase{"one_slash", "http://h/", std::nullopt, "http://h/v1/chat/completions"},
                    UrlCase{"many_slashes", "http://h///", std::nullopt, "http://h/v1/chat/completions"},
                    UrlCase{"path_without_slash", "http://h/", std::string("api/chat"), "http://h/api/chat"},
                    UrlCase{"path_with_slashes", "http://h", std::string("//api/chat "), "http://h/api/chat"},
                    UrlCase{"blank_path", "http://h", std::string("   "), "http://h/v1/chat/completions"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AiPost, CustomAuthorizationAndContentTypeReplaceTheDefaultsInAnyCase) {
  AiEndpoint plain{"http://h/x", {{"X-Org", "o"}}, "sk-1"};
  auto r = build_ai_post(plain, "{}");
  ASSERT_EQ(r.headers.size(), 3u);
  // Headers from the endpoint come first, followed by the defaults it didn't supply.
  EXPECT_EQ(r.headers[0], (HttpHeaderPair{"X-Org", "o"}));
  EXPECT_EQ(r.headers[1], (HttpHeaderPair{"Authorization", "Bearer sk-1"}));
  EXPECT_EQ(r.headers[2], (HttpHeaderPair{"Content-Type", "application/json"}));
  // Header names are case-insensitive in HTTP. Both defaults are replaced here, so two headers
  // remain rather than four.
  AiEndpoint custom{"http://h/x", {{"AUTHORIZATION", "Token t"}, {"content-TYPE", "text/plain"}}, "sk-1"};
  r = build_ai_post(custom, "{}");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.method, "POST");
  // An empty key still produces the Authorization header, with nothing after "Bearer ".
  EXPECT_EQ(build_ai_post(AiEndpoint{"u", {}, ""}, "").headers[0].second, "Bearer ");
}

AiEndpoint ai_endpoint_of(const AiPeer& peer, std::string key = "sk-secret-123") {
  return AiEndpoint{peer.base_url() + "/v1/chat/completions", {}, std::move(key)};
}

TEST(SendAiRequest, ServerErrorsAreRetriedAndCountAsOneRequest) {
  // n counts requests from 0, so the first two get a 503 and the third succeeds. The Retry-After
  // of 0 keeps the test from waiting between attempts.
  AiPeer peer([](const AiPeerRequest&, std::size_t n) {
    if (n < 2) return AiPeerReply{503, "busy", {{"Retry-After", "0"}}};
    return AiPeerReply{200, chat_reply("ok", 7, 3)};
  });
  AiBudget budget;
  budget.max_requests = 5;
  std::atomic<bool> cancel{false};
  auto r = send_ai_request(&cancel, http_agent(), ai_endpoint_of(peer), R"({"a":1})", "ai.llm", 3, &budget);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(peer.count(), 3u);
  // The budget counts logical requests, not attempts: three HTTP calls use up one of the five
  // allowed. Tokens are added from the usage in the successful reply, 7 in and 3 out.
  EXPECT_EQ(budget.requests_issued.load(), 1u);
  EXPECT_EQ(budget.input_tokens_used.load(), 7u);
  EXPECT_EQ(budget.output_tokens_used.load(), 3u);
  for (const auto& req : peer.requests()) EXPECT_EQ(req.body, R"({"a":1})");
}

TEST(SendAiRequest, FailuresCarryTheLabelAndNeverTheKey) {
  // The peer echoes the request's credentials, as some gateways do in their error bodies.
  AiPeer peer([](const AiPeerRequest& req, std::size_t) {
    return AiPeerReply{429, "slow down " + req.header("Authorization") + " " + req.header("X-Api-Key")};
  });
  AiEndpoint endpoint = ai_endpoint_of(peer);
  endpoint.headers.emplace_back("X-Api-Key", "hdr-secret-456");
  // With 0 retries a 429, which would otherwise be tried again, ends at once and its body becomes
  // the error text.
  auto r = send_ai_request(nullptr, http_agent(), endpoint, "{}", "ai.llm", 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  // The key and the value of the extra header are both masked, while the word Bearer and the rest
  // of the body stay readable.
  EXPECT_EQ(r.error().message(), "ai.llm HTTP 429: slow down Bearer *** ***");
  EXPECT_EQ(peer.count(), 1u);

  // A 200 whose body isn't JSON is final: the three allowed retries aren't used.
  AiPeer not_json([](const AiPeerRequest&, std::size_t) { return AiPeerReply{200, "<html>"}; });
  r = send_ai_request(nullptr, http_agent(), ai_endpoint_of(not_json), "{}", "ai.embed", 3, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ai.embed parse: ")) << r.error().message();
  EXPECT_EQ(not_json.count(), 1u);

  // A 400 isn't retried either, since the same body would be sent again.
  AiPeer bad_request([](const AiPeerRequest&, std::size_t) { return AiPeerReply{400, "no"}; });
  r = send_ai_request(nullptr, http_agent(), ai_endpoint_of(bad_request), "{}", "ai.classify", 3, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ai.classify HTTP 400: no");
  EXPECT_EQ(bad_request.count(), 1u);

  // No HTTP answer at all: a closed port on loopback.
  std::string closed;
  {
    // This peer exists only to obtain a port. It is destroyed at the end of the block, so the next
    // connection to that address finds no listener.
    AiPeer gone([](const AiPeerRequest&, std::size_t) { return AiPeerReply{}; });
    closed = gone.base_url();
  }
  // The key is also placed in the URL, because a transport error may quote the address and must
  // not reveal the key that way.
  r = send_ai_request(nullptr, http_agent(), AiEndpoint{closed + "/sk-secret-123", {}, "sk-secret-123"}, "{}",
                      "ai.llm", 3, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ai.llm transport: ")) << r.error().message();
  EXPECT_EQ(r.error().message().find("sk-secret-123"), std::string::npos) << r.error().message();
}

TEST(SendAiRequest, AReplyPastTheSizeCapFailsInsteadOfFillingMemory) {
  // The body is one byte over the 2 MiB limit passed below, the smallest reply that has to be
  // refused.
  AiPeer peer([](const AiPeerRequest&, std::size_t) { return AiPeerReply{200, std::string((2u << 20) + 1, ' ')}; });
  auto r = send_ai_request(nullptr, http_agent(), ai_endpoint_of(peer), "{}", "ai.embed", 3, nullptr, 2u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ai.embed transport: the reply is larger than 2 MiB");
  EXPECT_EQ(kAiMaxReplyBytes, 256u << 20);
  EXPECT_EQ(peer.count(), 1u);
}

TEST(SendAiRequest, RetryAfterSecondsAndTheBackOffWhenItIsNotANumber) {
  // A number is taken as seconds, so "1" waits at least 1000 ms. A date isn't parsed, and the
  // normal back-off of at least 500 ms applies instead.
  for (auto [header, least_ms] : {std::pair<const char*, int>{"1", 1000}, {"Wed, 21 Oct 2015 07:28:00 GMT", 500}}) {
    std::string h = header;
    AiPeer peer([h](const AiPeerRequest&, std::size_t n) {
      if (n == 0) return AiPeerReply{429, "wait", {{"Retry-After", h}}};
      return AiPeerReply{200, chat_reply("ok")};
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = send_ai_request(nullptr, http_agent(), ai_endpoint_of(peer), "{}", "ai.llm", 3, nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_GE(waited, std::chrono::milliseconds(least_ms)) << header;
    // The upper bound shows that the intended wait was used: the date case must finish before 1400
    // ms and the numeric one before 1900 ms.
    EXPECT_LT(waited, std::chrono::milliseconds(least_ms + 900)) << header;
  }
}

TEST(SendAiRequest, CancelEndsAWaitWithinItsSlice) {
  // Without cancellation the sender would wait 30 seconds after the first reply.
  AiPeer peer([](const AiPeerRequest&, std::size_t) { return AiPeerReply{503, "", {{"Retry-After", "30"}}}; });
  std::atomic<bool> cancel{false};
  // Declared after the flag, so the thread is joined before the flag it refers to is destroyed.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = send_ai_request(&cancel, http_agent(), ai_endpoint_of(peer), "{}", "ai.llm", 3, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // Cancel comes at 150 ms, so the wait has to look at the flag in short steps instead of sleeping
  // the whole 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

TEST(SendAiRequest, CancelEndsARequestTheEndpointNeverAnswers) {
  // Here the call is stuck inside the HTTP exchange, not in the pause between attempts, so the
  // transfer itself must notice the flag.
  testing_support::HungPeer hung;
  ASSERT_TRUE(hung.ready());
  std::atomic<bool> cancel{false};
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = send_ai_request(&cancel, http_agent(), AiEndpoint{hung.url("/v1/chat/completions"), {}, "sk-hung"}, "{}",
                           "ai.llm", 3, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(AiBudgetRules, SettingsCeilingsAndUsage) {
  LlmBudgetOptions none;
  none.input_usd_per_million_tokens = 2;
  auto b = budget_from_settings(none);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get(), nullptr);  // prices alone make no budget

  LlmBudgetOptions no_prices;
  // A cost ceiling can't be evaluated without prices, so it is refused as a configuration error
  // rather than ignored.
  no_prices.max_estimated_cost_usd = 5;
  auto refused = budget_from_settings(no_prices);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(refused.error().message().starts_with("ai: a maximum estimated cost was set with no prices"));

  LlmBudgetOptions cost;
  cost.max_estimated_cost_usd = 1.0;
  cost.output_usd_per_million_tokens = 10;
  auto budget = std::move(*budget_from_settings(cost));
  // At 10 dollars per million, 99,999 tokens cost $0.99999, just under the ceiling. One more token
  // makes exactly $1.00, and reaching the ceiling already counts as the limit.
  budget->output_tokens_used = 99'999;
  EXPECT_EQ(budget_limit_reached(*budget), std::nullopt);
  budget->output_tokens_used = 100'000;
  EXPECT_EQ(budget_limit_reached(*budget), "budget:maxEstimatedCostUsd");
  budget->requests_issued = 3;
  budget->input_tokens_used = 12;
  // No input price was set, so the 12 input tokens add nothing to the estimate.
  EXPECT_EQ(budget_usage_text(*budget), "3 request(s), 12 input + 100000 output token(s), about $1.0000");

  LlmBudgetOptions zero;
  // Zero is a real ceiling that refuses the first request, unlike an unset value, which means no
  // ceiling.
  zero.max_requests = 0;
  auto z = std::move(*budget_from_settings(zero));
  AiPeer peer([](const AiPeerRequest&, std::size_t) { return AiPeerReply{200, chat_reply("x")}; });
  auto r = send_ai_request(nullptr, http_agent(), ai_endpoint_of(peer), "{}", "ai.llm", 3, z.get());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());  // refused, nothing sent
  EXPECT_EQ(peer.count(), 0u);
  // The literal is split after the second \x01 because b is a hex digit: written together, the
  // escape would swallow the start of "budget".
  EXPECT_EQ(ai_incomplete_summary("ai.llm", z.get(), 0),
            "\x01incomplete\x01" "budget:maxRequests ai.llm: stopped at the budget:maxRequests ceiling after 0 "
            "request(s), 0 input + 0 output token(s); 0 row(s) done, the rest not attempted");
}

TEST(AiWorkerPool, ResultsInIndexOrderAndTheLowestFailingIndexWins) {
  EngineContext ctx = new_run_handle("duckdb");
  auto ok = ai_request_worker_pool<int>(ctx, 10, 3, [](const EngineContext&, std::size_t i) -> Result<int> {
    // Earlier items sleep longer, 30 ms for index 0 down to 3 ms for index 9, so completion order
    // differs from index order and the results must be placed by index.
    std::this_thread::sleep_for(std::chrono::milliseconds((10 - i) * 3));
    return static_cast<int>(i);
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Row 7 fails first, row 3 later: row 3's error is the step's.
  std::atomic<bool> seven_failed{false};
  // At least two workers are needed here: item 3 blocks until item 7 has run.
  auto failed = ai_request_worker_pool<int>(ctx, 10, 8, [&](const EngineContext&, std::size_t i) -> Result<int> {
    if (i == 7) {
      // The flag is set before the error is returned, so the 20 ms pause in item 3 gives the pool
      // time to record this failure first.
      seven_failed = true;
      return std::unexpected(EngineError::query("row 7"));
    }
    if (i == 3) {
      while (!seven_failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::unexpected(EngineError::query("row 3"));
    }
    return static_cast<int>(i);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "row 3");
}

// A concurrency past what the system can start must not end the process: the workers that did
// start take all the items. Run in a child whose address space leaves room for a few stacks.
TEST(AiWorkerPool, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
  // The address space limit is applied in a child because it would otherwise hamper the rest of
  // the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    // The first number in statm is the total program size in pages.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // The cap is the present size plus 48 MiB. With 8 MiB thread stacks no more than six fit, far
    // fewer than the 200 requested.
    const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (48u << 20);
    rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    // Each path ends in _exit, so the child never returns into the test runner or runs the exit
    // handlers inherited from the parent. Code 0 means all 200 results arrived, 1 a wrong or
    // failed result, 2 an escaped exception.
    try {
      EngineContext ctx = new_run_handle("duckdb");
      auto r = ai_request_worker_pool<int>(ctx, 200, 200, [](const EngineContext&, std::size_t i) -> Result<int> {
        return static_cast<int>(i);
      });
      ::_exit(r && r->size() == 200 && (*r)[199] == 199 ? 0 : 1);
    } catch (...) {
      ::_exit(2);  // the exception of a thread that could not start reached the caller
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code is meaningful only after a normal exit, so death by a signal, such as an abort
  // from an uncaught thread error, is ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sorbel
