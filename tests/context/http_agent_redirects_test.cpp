// Which redirects the shared HTTP agent follows: against two loopback servers (the one a request
// is addressed to, and another origin on the same host), and addresses inside the machine or its
// network that a redirect may point at.

#include <netdb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/context/http/agent.h"
#include "engine/context/http/internal_address.h"
#include "tests/context/http_test_support.h"

namespace sorbel {
namespace {

namespace ts = testing_support;

// Assumes the server's log has one line for each request, so the difference between two counts is
// the number of requests in between.
std::size_t redirect_log_lines(const std::string& log) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

struct InternalAddressCase {
  // The host as it may stand in a URL: a name, or an IPv4 or IPv6 address with or without
  // brackets.
  std::string_view text;
  bool internal;
};
class InternalAddresses : public testing::TestWithParam<InternalAddressCase> {};
TEST_P(InternalAddresses, Classifies) { EXPECT_EQ(is_internal_host(GetParam().text), GetParam().internal); }
INSTANTIATE_TEST_SUITE_P(
    Cases, InternalAddresses,
    testing::Values(InternalAddressCase{"127.0.0.1", true}, InternalAddressCase{"127.255.0.9", true},
                    InternalAddressCase{"169.254.169.254", true}, InternalAddressCase{"10.1.2.3", true},
                    InternalAddressCase{"172.16.0.1", true}, InternalAddressCase{"172.31.255.255", true},
                    InternalAddressCase{"172.32.0.1", false}, InternalAddressCase{"192.168.1.1", true},
                    InternalAddressCase{"100.64.0.1", true}, InternalAddressCase{"0.0.0.0", true},
                    InternalAddressCase{"8.8.8.8", false}, InternalAddressCase{"[::1]", true},
                    InternalAddressCase{"::", true}, InternalAddressCase{"fe80::1", true},
                    InternalAddressCase{"fd00::5", true}, InternalAddressCase{"[::ffff:169.254.169.254]", true},
                    InternalAddressCase{"::ffff:8.8.8.8", false}, InternalAddressCase{"2001:db8::1", false},
                    InternalAddressCase{"LocalHost", true}, InternalAddressCase{"api.localhost.", true},
                    InternalAddressCase{"example.com", false}, InternalAddressCase{"localhost.example.com", false}),
    [](const auto& i) {
      // GoogleTest names allow only letters, digits and underscores, so other characters become
      // "_", and the index keeps names apart that would then be equal. "[::1]" at index 11 becomes
      // "___1__11". The cast is needed because std::isalnum is undefined for negative char values.
      std::string name;
      for (char c : i.param.text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name + "_" + std::to_string(i.index);
    });

// A redirect answered by the addressed server ("home") with `status` to `location`, where
// "{home}", "{elsewhere}" and "{elsewhere_port}" stand for the two servers.
struct RedirectCase {
  std::string_view name;
  std::string method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // May hold placeholders, because the ports are known only once the servers run, after this table
  // is written.
  std::string location;
  int status;
  bool user_info;  // the request's URL carries "user:password@"
  bool followed;
  // Followed: texts the echoed request shows. Refused: texts of the refusal.
  std::vector<std::string> shows;
};

// The two servers are shared by the tests of a suite, so a test compares log growth and not whole
// logs. The class is also used with TEST_F, and those tests must not call GetParam, as they have
// no parameter.
class HttpAgentRedirects : public testing::TestWithParam<RedirectCase> {
 protected:
  // GoogleTest counts the TEST_F tests and the instantiated cases as two suites, so this runs once
  // for each and has to set every static member anew. If the first server fails to start, the
  // second is not tried.
  static void SetUpTestSuite() {
    dir_ = new ts::fs::path(ts::make_temp_dir("redirects"));
    home_ = new ts::PythonPeer;
    elsewhere_ = new ts::PythonPeer;
    started_ = home_->start(*dir_, "home", ts::kScriptedServer) &&
               elsewhere_->start(*dir_, "elsewhere", ts::kScriptedServer);
  }
  // The servers go before their folder is removed. The error_code overload keeps a failed removal
  // from throwing.
  static void TearDownTestSuite() {
    delete home_;
    delete elsewhere_;
    std::error_code ec;
    ts::fs::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    // A server that did not start fails each test here, before its port is used.
    ASSERT_TRUE(started_);
    // Starts from a known environment, so that proxy or policy settings of the machine cannot
    // change which redirects are followed.
    env_.clear_http_env();
    env_.unset("SORBEL_POLICY_FILE");
    env_.unset("SORBEL_WORKSPACE");
  }

  // Replaces the placeholders with the servers' addresses, for request URLs and expected texts
  // alike. Each key includes its closing brace, so "{home}" does not match inside "{home_port}".
  // The search goes on behind the inserted value, so inserted text is not searched again for the
  // same key.
  static std::string fill(std::string text) {
    const std::map<std::string, std::string> values = {
        {"{home}", "http://127.0.0.1:" + std::to_string(home_->port)},
        {"{home_port}", std::to_string(home_->port)},
        {"{elsewhere}", "http://127.0.0.1:" + std::to_string(elsewhere_->port)},
        {"{elsewhere_port}", std::to_string(elsewhere_->port)}};
    for (const auto& [key, value] : values) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    }
    return text;
  }

  ts::EnvGuard env_;
  static ts::fs::path* dir_;
  static ts::PythonPeer* home_;
  static ts::PythonPeer* elsewhere_;
  static bool started_;
};
ts::fs::path* HttpAgentRedirects::dir_ = nullptr;
ts::PythonPeer* HttpAgentRedirects::home_ = nullptr;
ts::PythonPeer* HttpAgentRedirects::elsewhere_ = nullptr;
bool HttpAgentRedirects::started_ = false;

TEST_P(HttpAgentRedirects, FollowsOnlyWhereTheRequestMayGo) {
  const RedirectCase& c = GetParam();
  // Logs grow across cases, so both are read before the request to give a starting point.
  const std::string before_home = home_->requests();
  const std::string before_elsewhere = elsewhere_->requests();
  HttpRequest request;
  request.method = c.method;
  request.body = c.body;
  request.headers = c.headers;
  request.url = "http://" + std::string(c.user_info ? "u:pw@" : "") + "127.0.0.1:" + std::to_string(home_->port) +
                "/to?s=" + std::to_string(c.status) + "&u=" + fill(c.location);
  auto answer = new_http_agent(http_settings_from_env({})).send(request);
  if (c.followed) {
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // Status 200 shows that the echo answered, and not that the redirect itself was handed back.
    EXPECT_EQ(answer->status, 200) << answer->body;
    for (const std::string& text : c.shows) EXPECT_NE(answer->body.find(fill(text)), std::string::npos) << answer->body;
    return;
  }
  // A refused redirect is a transport error; the caller does not get the 3xx answer as a result.
  ASSERT_FALSE(answer.has_value()) << answer->status << " " << answer->body;
  EXPECT_EQ(answer.error().kind, HttpTransportError::Kind::RedirectRefused) << answer.error().message;
  EXPECT_TRUE(answer.error().message.starts_with("the redirect to ")) << answer.error().message;
  for (const std::string& text : c.shows)
    EXPECT_NE(answer.error().message.find(fill(text)), std::string::npos) << answer.error().message;
  // Nothing reached the place the redirect pointed at; the home server saw only the request.
  EXPECT_EQ(elsewhere_->requests(), before_elsewhere);
  EXPECT_EQ(redirect_log_lines(home_->requests()) - redirect_log_lines(before_home), 1u) << home_->requests();
  // No refusal may show the password from the request's URL.
  EXPECT_EQ(answer.error().message.find("pw"), std::string::npos);
}

// Holds a placeholder, so it must pass through fill before it is compared.
const std::string kOtherOrigin = "another origin than {home}";
const std::string kInternal = "loopback, link-local or private";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAgentRedirects,
    testing::Values(
        RedirectCase{"same_origin_keeps_its_credentials", "GET", "", {{"Authorization", "Bearer t"}}, "{home}/echo",
                     302, false, true, {"[\"authorization\", \"Bearer t\"]"}},
        RedirectCase{"same_origin_307_keeps_the_body", "POST", "payload", {}, "{home}/echo", 307, false, true,
                     {"\"method\": \"POST\"", "\"body_len\": 7"}},
        RedirectCase{"plain_get_to_another_port_of_the_host", "GET", "", {{"X-Trace", "1"}}, "{elsewhere}/echo", 302,
                     false, true, {"[\"x-trace\", \"1\"]"}},
        RedirectCase{"see_other_after_a_post_goes_on_as_a_get_without_body", "POST", "payload", {},
                     "{elsewhere}/echo", 303, false, true, {"\"method\": \"GET\"", "\"body_len\": 0"}},
        RedirectCase{"authorization_to_another_origin", "GET", "", {{"Authorization", "Bearer t"}}, "{elsewhere}/echo",
                     302, false, false, {"the redirect to {elsewhere}/echo was not followed", kOtherOrigin}},
        RedirectCase{"api_key_headers_to_another_origin", "GET", "", {{"X-ClickHouse-User", "u"}, {"X-ClickHouse-Key", "k"}},
                     "{elsewhere}/echo", 307, false, false, {"{elsewhere}/echo", kOtherOrigin}},
        RedirectCase{"cookie_to_another_origin", "GET", "", {{"Cookie", "session=1"}}, "{elsewhere}/echo", 301, false,
                     false, {kOtherOrigin}},
        RedirectCase{"user_info_to_another_origin", "GET", "", {}, "{elsewhere}/echo", 302, true, false,
                     {kOtherOrigin}},
        RedirectCase{"body_to_another_origin", "POST", "rows", {}, "{elsewhere}/echo", 307, false, false,
                     {"{elsewhere}/echo", kOtherOrigin}},
        RedirectCase{"body_to_another_scheme_of_the_same_host", "POST", "rows", {}, "https://127.0.0.1:{home_port}/echo",
                     308, false, false, {"https://127.0.0.1:{home_port}/echo", kOtherOrigin}},
        RedirectCase{"query_of_the_location_not_shown", "POST", "rows", {}, "{elsewhere}/echo?token=abc", 307, false,
                     false, {"{elsewhere}/echo?... was not followed"}},
        RedirectCase{"loopback_name_nobody_named", "GET", "", {}, "http://localhost:{elsewhere_port}/echo", 302, false,
                     false, {"http://localhost:{elsewhere_port}/echo", kInternal}},
        RedirectCase{"link_local_metadata_service", "GET", "", {}, "http://169.254.169.254/latest/meta-data", 302, false,
                     false, {"http://169.254.169.254:80/latest/meta-data", kInternal}},
        RedirectCase{"private_range", "GET", "", {}, "http://10.20.30.40:8080/x", 302, false, false, {kInternal}},
        RedirectCase{"ipv6_loopback", "GET", "", {}, "http://[::1]:{elsewhere_port}/echo", 302, false, false,
                     {kInternal}},
        // 2130706434 is 127.0.0.2: another loopback host than the one addressed.
        RedirectCase{"decimal_form_of_loopback", "GET", "", {}, "http://2130706434:{elsewhere_port}/echo", 302, false,
                     false, {"http://127.0.0.2:{elsewhere_port}/echo", kInternal}}),
    [](const auto& i) { return std::string(i.param.name); });

// The same redirect to localhost is refused as internal in the table above; listing the host in
// allowedDomains is what lets it through.
TEST_F(HttpAgentRedirects, AHostThePolicyListsIsFollowedToo) {
  ts::write_file(*dir_ / "policy.yaml", "network:\n  allowedDomains: [\"localhost\", \"127.0.0.1\"]\n");
  // Set before the agent is built, so that the policy is in place whenever it is read.
  env_.set("SORBEL_POLICY_FILE", (*dir_ / "policy.yaml").string());
  HttpRequest request;
  request.url = fill("{home}/to?u=http://localhost:{elsewhere_port}/echo");
  auto answer = new_http_agent(http_settings_from_env({})).send(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("\"path\": \"/echo\""), std::string::npos) << answer->body;
}

TEST_F(HttpAgentRedirects, ANameThatResolvesInsideIsRefusedByTheAddressConnectedTo) {
  // The machine's own name resolves to a loopback address on most systems; it is no literal the
  // agent can judge before connecting.
  char name[256] = {0};
  // One byte less than the buffer is offered, so a name that is cut short still ends in a zero.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  addrinfo hints{};
  // IPv4 only, since the check further down looks for an address that starts with "127.".
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // A name that is internal by its text would be refused before connecting and would not reach the
  // check tested here. The lookup comes last in the condition, so on a skip there is no result
  // list to free.
  if (std::string(name).empty() || is_internal_host(name) || ::getaddrinfo(name, nullptr, &hints, &found) != 0)
    GTEST_SKIP() << "the host name does not resolve here";
  char address[64] = {0};
  ::getnameinfo(found->ai_addr, found->ai_addrlen, address, sizeof address, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  // Some machines map their name to a network address or to a public one; the test then has
  // nothing to show and is skipped.
  if (std::string(address).rfind("127.", 0) != 0) GTEST_SKIP() << "the host name resolves to " << address;

  const std::string before = elsewhere_->requests();
  HttpRequest request;
  request.url = fill("{home}/to?u=http://") + name + fill(":{elsewhere_port}/echo");
  auto answer = new_http_agent(http_settings_from_env({})).send(request);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, HttpTransportError::Kind::RedirectRefused);
  // The address in the message shows that the refusal came from the lookup, as the name alone gave
  // no reason for it.
  EXPECT_NE(answer.error().message.find(std::string("that host is at ") + address), std::string::npos)
      << answer.error().message;
  EXPECT_EQ(elsewhere_->requests(), before);
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// A hub that hands a download over to a storage host of its own: the token goes to the hub and
// never to the other origin, and a request with a body is still refused there.
TEST_F(HttpAgentRedirects, DropsCredentialsAcrossOriginsOnlyWhenAskedAndNeverWithABody) {
  // Without the flag, a request with Authorization is refused at this redirect. With it, the
  // request goes on without that header, while the harmless X-Trace still arrives.
  HttpRequest request;
  request.url = fill("{home}/to?s=302&u={elsewhere}/echo");
  request.headers = {{"Authorization", "Bearer hub-token"}, {"X-Trace", "7"}};
  request.drop_credentials_across_origins = true;
  auto answer = new_http_agent(http_settings_from_env({})).send(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("[\"x-trace\", \"7\"]"), std::string::npos) << answer->body;
  // The echo lists the headers it received, so the token would show up here had it been sent on.
  EXPECT_EQ(answer->body.find("hub-token"), std::string::npos) << answer->body;

  const std::string before = elsewhere_->requests();
  // This request carries no credentials, so its body alone must cause the refusal. The 307
  // matters: a 303 would drop the body and be followed.
  HttpRequest post;
  post.method = "POST";
  post.body = "rows";
  post.url = fill("{home}/to?s=307&u={elsewhere}/echo");
  post.drop_credentials_across_origins = true;
  auto refused = new_http_agent(http_settings_from_env({})).send(post);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpTransportError::Kind::RedirectRefused);
  EXPECT_EQ(elsewhere_->requests(), before);
}

}  // namespace
}  // namespace sorbel
