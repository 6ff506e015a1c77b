// A request already out ends when its stop flag rises, even while the peer has taken the
// connection and never answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/context/http/agent.h"
#include "tests/context/http_test_support.h"
#include "tests/support/hung_peer.h"

namespace sorbel {
namespace {

namespace ts = testing_support;
using StopClock = std::chrono::steady_clock;

// Raises `flag` after `delay`, from another thread, as a signal handler or the run's watchdog
// would.
class RaiseLater {
 public:
  RaiseLater(std::atomic<bool>& flag, std::chrono::milliseconds delay)
      : thread_([&flag, delay] {
          std::this_thread::sleep_for(delay);
          flag.store(true);
        }) {}
  ~RaiseLater() { thread_.join(); }

 private:
  std::thread thread_;
};

class HttpAgentStop : public testing::Test {
 protected:
  void SetUp() override {
    env_.clear_http_env();
    ASSERT_TRUE(peer_.ready());
  }
  // Long time-outs: only the stop can end these requests in time.
  static HttpAgent patient_agent() { return new_http_agent(http_settings_from_env({300, 30, std::nullopt, std::nullopt})); }

  ts::EnvGuard env_;
  ts::HungPeer peer_;
};

TEST_F(HttpAgentStop, AFlagRaisedMidRequestEndsIt) {
  std::atomic<bool> stop{false};
  HttpRequest request;
  request.method = "POST";
  request.url = peer_.url("/insert");
  request.body = "{\"id\":1}\n";
  request.stop = &stop;
  const auto start = StopClock::now();
  RaiseLater raise(stop, std::chrono::milliseconds(300));
  auto answer = patient_agent().send(request);
  const auto took = StopClock::now() - start;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpTransportError::Kind::Stopped) << answer.error().message;
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(HttpAgentStop, AFlagBoundToTheThreadServesRequestsWithoutOne) {
  std::atomic<bool> stop{false};
  HttpRequest request;
  request.url = peer_.url("/query");
  {
    ScopedHttpStop bound(&stop);
    const auto start = StopClock::now();
    RaiseLater raise(stop, std::chrono::milliseconds(300));
    auto answer = patient_agent().send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, HttpTransportError::Kind::Stopped) << answer.error().message;
    EXPECT_LT(StopClock::now() - start, std::chrono::seconds(3));
  }
  // Raised before the call: nothing is sent at all.
  {
    ScopedHttpStop bound(&stop);
    auto answer = patient_agent().send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, HttpTransportError::Kind::Stopped);
  }
  // Out of the binding's scope the raised flag no longer applies: only the request's own limit
  // ends it.
  request.deadline = StopClock::now() + std::chrono::seconds(1);
  auto answer = patient_agent().send(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpTransportError::Kind::Timeout) << answer.error().message;
}

}  // namespace
}  // namespace sorbel
