/*
 * Checks the HTTP agent from settings to wire. Two table-driven suites resolve environment
 * variables and proxy text without any network; the loopback fixture then starts a scripted Python
 * server for each test, plus a proxy or a TLS server where a test asks for one, and sends real
 * requests to it. Results are judged from both ends: the answer or error the agent returns, and
 * the request log the peer kept. Environment variables, the policy hooks and the agent cache are
 * shared by the whole process, so the fixture clears the variables first and puts the hooks back
 * last.
 */
#include "engine/context/http/agent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/context/http_test_support.h"

namespace sorbel {
namespace {

namespace ts = testing_support;

// ---------------------------------------------------------------------------------------------
// Settings from the environment

struct HttpEnvCase {
  std::string_view name;
  std::vector<std::pair<std::string, std::string>> env;
  // What the caller passes in explicitly; a value present here beats the environment, as
  // given_proxy_wins and given_timeouts_win show.
  HttpSettings given;
  std::optional<std::string> proxy;
  // Expected value in seconds after resolving, so defaults are written out as 300 here and 30 for
  // connecting.
  std::uint64_t read_timeout;
  std::uint64_t connect_timeout;
};
class HttpSettingsFromEnv : public testing::TestWithParam<HttpEnvCase> {};
TEST_P(HttpSettingsFromEnv, Resolves) {
  ts::EnvGuard env;
  // Cleared before the case's own variables are set, since a proxy or time-out from the
  // developer's shell would otherwise change the result.
  env.clear_http_env();
  for (const auto& [k, v] : GetParam().env) env.set(k, v);
  HttpSettings s = http_settings_from_env(GetParam().given);
  EXPECT_EQ(s.proxy, GetParam().proxy);
  EXPECT_EQ(s.read_timeout_secs, GetParam().read_timeout);
  EXPECT_EQ(s.connect_timeout_secs, GetParam().connect_timeout);
  // None of the cases sets a user agent through the environment, so the given one has to come back
  // unchanged: unset in most cases, "ua/1" in given_proxy_wins.
  EXPECT_EQ(s.user_agent, GetParam().given.user_agent);
}
// Proxy variables are tried in a fixed order, and a blank or non-UTF-8 value counts as unset: with
// "   " in SORBEL_HTTPS_PROXY the search goes on to HTTPS_PROXY, whose " proxy.example:8080 " is
// then trimmed. A time-out that is zero, negative or not a number falls back to its default
// instead of failing, while "\t7\n" is trimmed and read as 7. HttpSettings is filled by position:
// read time-out, connect time-out, proxy, user agent.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpSettingsFromEnv,
    testing::Values(
        HttpEnvCase{"nothing_set", {}, {}, std::nullopt, 300, 30},
        HttpEnvCase{"blank_first_choice_skipped",
                    {{"SORBEL_HTTPS_PROXY", "   "}, {"HTTPS_PROXY", " proxy.example:8080 "}},
                    {}, "proxy.example:8080", 300, 30},
        HttpEnvCase{"sorbel_proxy_before_standard",
                    {{"SORBEL_PROXY", "a:1"}, {"HTTPS_PROXY", "b:2"}}, {}, "a:1", 300, 30},
        HttpEnvCase{"all_proxy_before_http_proxy",
                    {{"ALL_PROXY", "all:1"}, {"HTTP_PROXY", "http:2"}}, {}, "all:1", 300, 30},
        HttpEnvCase{"lower_case_https_before_all", {{"https_proxy", "low:1"}, {"ALL_PROXY", "all:1"}},
                    {}, "low:1", 300, 30},
        HttpEnvCase{"invalid_utf8_skipped",
                    {{"SORBEL_HTTPS_PROXY", "\xff\xfe"}, {"http_proxy", "last:9"}}, {}, "last:9", 300,
                    30},
        HttpEnvCase{"given_proxy_wins", {{"SORBEL_HTTPS_PROXY", "env:1"}},
                    HttpSettings{std::nullopt, std::nullopt, "given:2", "ua/1"}, "given:2", 300, 30},
        HttpEnvCase{"zero_timeout_is_default",
                    {{"SORBEL_HTTP_READ_TIMEOUT", "0"}, {"SORBEL_HTTP_CONNECT_TIMEOUT", "0"}}, {},
                    std::nullopt, 300, 30},
        HttpEnvCase{"word_timeout_is_default",
                    {{"SORBEL_HTTP_READ_TIMEOUT", "soon"}, {"SORBEL_HTTP_CONNECT_TIMEOUT", "-5"}}, {},
                    std::nullopt, 300, 30},
        HttpEnvCase{"padded_number_used",
                    {{"SORBEL_HTTP_READ_TIMEOUT", "  45 "}, {"SORBEL_HTTP_CONNECT_TIMEOUT", "\t7\n"}},
                    {}, std::nullopt, 45, 7},
        HttpEnvCase{"given_timeouts_win", {{"SORBEL_HTTP_READ_TIMEOUT", "45"}},
                    HttpSettings{12, 3, std::nullopt, std::nullopt}, std::nullopt, 12, 3}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Proxy text

struct ProxyCase {
  std::string_view name;
  std::string proxy;
  // The proxy as the agent displays it, or no value when the text was refused and the agent goes
  // without a proxy.
  std::optional<std::string> effective;
  std::string warning;  // empty: none
};
class HttpProxyParsing : public testing::TestWithParam<ProxyCase> {};
// The warning is printed while the agent is built, so only the construction is captured. Comparing
// the whole of stderr also proves that a good proxy prints nothing, because those cases expect an
// empty text.
TEST_P(HttpProxyParsing, ParsesOrWarns) {
  ts::EnvGuard env;
  env.clear_http_env();
  testing::internal::CaptureStderr();
  HttpAgent agent = new_http_agent(http_settings_from_env({std::nullopt, std::nullopt,
                                                           GetParam().proxy, std::nullopt}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(agent.effective_proxy(), GetParam().effective);
  EXPECT_EQ(err, GetParam().warning);
}
// The displayed form is normalised: "Proxy.Corp:3128/" gains the http scheme, loses its slash and
// has its host lower-cased. A missing port is filled in by scheme, 80 for http and 1080 for socks,
// which is shown as socks5. User name and password are dropped from the display, and a warning
// shows *** for the password while quoting the rest as typed. Port 99999 is refused since a port
// ends at 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpProxyParsing,
    testing::Values(
        ProxyCase{"bare_host_port_trailing_slash", "Proxy.Corp:3128/", "http://proxy.corp:3128",
                  ""},
        ProxyCase{"http_default_port", "http://proxy.corp", "http://proxy.corp:80", ""},
        ProxyCase{"socks_default_port", "socks://10.0.0.1", "socks5://10.0.0.1:1080", ""},
        ProxyCase{"socks4a", "socks4a://h:9050", "socks4a://h:9050", ""},
        ProxyCase{"credentials_kept_out_of_display", "socks5://me:p%40ss@h:1081///",
                  "socks5://h:1081", ""},
        ProxyCase{"ipv6", "http://[::1]:8080", "http://[::1]:8080", ""},
        ProxyCase{"https_scheme_refused", "https://proxy.corp:443", std::nullopt,
                  "sorbel: ignoring invalid proxy 'https://proxy.corp:443': unsupported proxy "
                  "scheme 'https' (use http, socks4, socks4a, socks or socks5)\n"},
        ProxyCase{"scheme_is_case_sensitive", "HTTP://h:1", std::nullopt,
                  "sorbel: ignoring invalid proxy 'HTTP://h:1': unsupported proxy scheme 'HTTP' "
                  "(use http, socks4, socks4a, socks or socks5)\n"},
        ProxyCase{"bad_port", "h:99999", std::nullopt,
                  "sorbel: ignoring invalid proxy 'h:99999': invalid port number\n"},
        ProxyCase{"password_not_echoed", "https://me:secret@h:1", std::nullopt,
                  "sorbel: ignoring invalid proxy 'https://me:***@h:1': unsupported proxy scheme "
                  "'https' (use http, socks4, socks4a, socks or socks5)\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Against loopback peers

class HttpAgentLoopback : public testing::Test {
 protected:
  // The environment is cleared before any agent exists, so no outside proxy comes between the
  // agent and the loopback server. If the server fails to start, the fatal assertion makes
  // GoogleTest skip the test body, yet TearDown still runs.
  void SetUp() override {
    env_.clear_http_env();
    dir_ = ts::make_temp_dir("http");
    ASSERT_TRUE(server_.start(dir_, "server", ts::kScriptedServer));
  }
  // Runs after a failed test too, and stops all three peers although many tests start only the
  // first. The hooks must be reset here because they outlive the test: a policy test that ended
  // early would leave behind hooks pointing at its destroyed local object.
  void TearDown() override {
    set_http_policy_hooks(allow_all_http_policy_hooks());
    server_.process.stop();
    proxy_.process.stop();
    tls_server_.process.stop();
    // With an error code passed in, a directory that can't be removed doesn't throw out of the
    // clean-up.
    std::error_code ec;
    ts::fs::remove_all(dir_, ec);
  }
  // Giving "localhost" reaches the same server under another host name, which is how the redirect
  // and policy tests get a second host without a second peer.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(server_.port) + path;
  }
  // Resolves the settings against the environment at the time of the call, so variables must be
  // set before it. Each call makes an agent of its own, apart from the shared cache that
  // build_http_agent uses.
  static HttpAgent fresh_agent(HttpSettings s = {}) {
    return new_http_agent(http_settings_from_env(s));
  }
  // For requests expected to be answered, whatever the status. It returns a value, which rules out
  // the ASSERT macros, so a transport error is recorded as a failure and a default response is
  // handed back for the caller's own checks to reject.
  static HttpResponse get(const HttpAgent& agent, const std::string& u) {
    HttpRequest r;
    r.url = u;
    auto answer = agent.send(r);
    EXPECT_TRUE(answer.has_value()) << answer.error().message;
    return answer ? *answer : HttpResponse{};
  }
  // Called by the tests that need it, and before proxy_address(), whose port is that of the
  // started proxy.
  void start_proxy() { ASSERT_TRUE(proxy_.start(dir_, "proxy", ts::kProxyScript)); }
  std::string proxy_address() const { return "127.0.0.1:" + std::to_string(proxy_.port); }

  // A test CA and a server certificate for 127.0.0.1 and localhost, and a TLS server using it.
  void start_tls_server() {
    // The CA needs CA:TRUE and the right to sign certificates, or a verifier would not accept it
    // as the issuer of the server certificate.
    ts::write_file(dir_ / "ca.cnf",
                   "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Sorbel Test CA\n"
                   "[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,"
                   "cRLSign\nsubjectKeyIdentifier=hash\n");
    ts::write_file(dir_ / "srv.ext",
                   "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                   "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n"
                   "authorityKeyIdentifier=keyid\n");
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    // The openssl steps build on each other's files: a self-signed CA first, then the server's key
    // and signing request, then the certificate signed by the CA. The -nodes option leaves the
    // keys unencrypted, so no step stops to ask for a passphrase.
    ASSERT_EQ(ts::run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("ca.key"),
                               "-out", p("ca.pem"), "-days", "2", "-config", p("ca.cnf"),
                               "-extensions", "v3_ca"}),
              0);
    ASSERT_EQ(ts::run_program({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("srv.key"),
                               "-out", p("srv.csr"), "-subj", "/CN=localhost"}),
              0);
    // The extensions are passed again through srv.ext, as the request made above carries none of
    // them; without the file the certificate would lack its alternative names.
    ASSERT_EQ(ts::run_program({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"),
                               "-CAkey", p("ca.key"), "-CAcreateserial", "-out", p("srv.pem"),
                               "-days", "2", "-extfile", p("srv.ext")}),
              0);
    // The same script as the plain server, which here gets a certificate and key as arguments.
    ASSERT_TRUE(tls_server_.start(dir_, "tls", ts::kScriptedServer, {p("srv.pem"), p("srv.key")}));
  }
  std::string tls_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_server_.port) + path;
  }

  // Declared first and therefore destroyed last, after the peers and the directory path.
  ts::EnvGuard env_;
  ts::fs::path dir_;
  ts::PythonPeer server_;
  ts::PythonPeer proxy_;
  ts::PythonPeer tls_server_;
};

TEST_F(HttpAgentLoopback, MethodsHeadersAndBodies) {
  HttpAgent agent = fresh_agent({std::nullopt, std::nullopt, std::nullopt, "sorbel-test/1"});

  HttpRequest post;
  post.method = "POST";
  post.url = url("/echo");
  post.headers = {{"X-Trace", "abc"}, {"Authorization", "Bearer t"}};
  // Ten bytes, which the echo must report as body_len 10; the PUT below sends three.
  post.body = "0123456789";
  auto echoed = agent.send(post);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->header("Content-Type"), "application/json");
  EXPECT_NE(echoed->body.find("\"method\": \"POST\""), std::string::npos);
  EXPECT_NE(echoed->body.find("\"body_len\": 10"), std::string::npos);
  EXPECT_NE(echoed->body.find("[\"x-trace\", \"abc\"]"), std::string::npos);
  EXPECT_NE(echoed->body.find("[\"user-agent\", \"sorbel-test/1\"]"), std::string::npos);
  // No header the caller did not ask for: a signer must see every header that is sent.
  EXPECT_EQ(echoed->body.find("content-type"), std::string::npos) << echoed->body;
  // Expect is the header a client uses to wait for 100 Continue before sending its body. The
  // search covers the whole echo, which lists header names in lower case.
  EXPECT_EQ(echoed->body.find("expect"), std::string::npos) << echoed->body;

  HttpRequest put;
  put.method = "PUT";
  put.url = url("/echo");
  put.body = "xyz";
  auto put_answer = agent.send(put);
  ASSERT_TRUE(put_answer.has_value());
  EXPECT_NE(put_answer->body.find("\"method\": \"PUT\""), std::string::npos);
  EXPECT_NE(put_answer->body.find("\"body_len\": 3"), std::string::npos);

  HttpRequest del;
  del.method = "DELETE";
  del.url = url("/echo");
  auto del_answer = agent.send(del);
  ASSERT_TRUE(del_answer.has_value());
  EXPECT_NE(del_answer->body.find("\"method\": \"DELETE\""), std::string::npos);

  // An error status is an answer, with its body and headers.
  HttpResponse teapot = get(agent, url("/status/418?h=X-Why:short&b=no%20coffee"));
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "no coffee");
  // Asked for in lower case though the query named it X-Why, so the look-up must not depend on
  // case.
  EXPECT_EQ(teapot.header("x-why"), "short");

  // A sink takes a 2xx body; a failing answer's body stays readable.
  std::string sunk;
  HttpRequest streamed;
  streamed.url = url("/redirect/0");
  // Returning true asks for the next piece. The pieces are appended because a body may arrive in
  // several.
  streamed.body_sink = [&](std::string_view piece) {
    sunk.append(piece);
    return true;
  };
  auto s = agent.send(streamed);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(sunk, "arrived");
  // What the sink took is not kept a second time in the response.
  EXPECT_EQ(s->body, "");
  streamed.url = url("/status/500?b=broken");
  // Emptied so that the check below shows the sink got nothing from the 500 answer, rather than
  // finding "arrived" from the request before.
  sunk.clear();
  s = agent.send(streamed);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->body, "broken");
  EXPECT_EQ(sunk, "");
  // A failing answer whose body never ends is kept up to 1 MiB and ends there, still an answer.
  auto endless = agent.send(HttpRequest{.url = url("/endless-error")});
  ASSERT_TRUE(endless.has_value()) << endless.error().message;
  EXPECT_EQ(endless->status, 502);
  // Exactly 1 MiB, 1048576 bytes: the cut falls on the limit itself and not at the end of
  // whichever piece crossed it.
  EXPECT_EQ(endless->body.size(), std::size_t{1} << 20);
  streamed.url = url("/redirect/0");
  // A sink that returns false ends the transfer, and the caller gets an Aborted error instead of a
  // shortened answer.
  streamed.body_sink = [](std::string_view) { return false; };
  s = agent.send(streamed);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, HttpTransportError::Kind::Aborted);
}

TEST_F(HttpAgentLoopback, FollowsAtMostFiveRedirectsOneHopAtATime) {
  HttpAgent agent = fresh_agent();
  // The path counts down, 5, 4, 3, 2, 1, 0, which makes five redirects and then the final answer.
  // Starting from 6 needs one more and has to fail.
  HttpResponse five = get(agent, url("/redirect/5"));
  EXPECT_EQ(five.status, 200);
  EXPECT_EQ(five.body, "arrived");
  // The response carries the URL that finally answered, not the one first asked for.
  EXPECT_EQ(five.url, url("/redirect/0"));

  HttpRequest six;
  six.url = url("/redirect/6");
  auto too_many = agent.send(six);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().message.find("too many redirects"), std::string::npos);

  // 303 turns a POST into a GET without its body.
  HttpRequest post;
  post.method = "POST";
  post.url = url("/see-other");
  post.body = "payload";
  post.headers = {{"Content-Type", "text/plain"}};
  auto after = agent.send(post);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->body.find("\"method\": \"GET\""), std::string::npos) << after->body;
  EXPECT_NE(after->body.find("\"body_len\": 0"), std::string::npos);

  // A redirect to another host never carries the credentials along: it is not followed (the
  // cases are in http_agent_redirects_test.cpp); one to the same host does.
  HttpRequest with_auth;
  // The /to path redirects to whatever u holds, here the same server under the name localhost,
  // which counts as a different host from 127.0.0.1.
  with_auth.url = url("/to?u=" + url("/echo", "localhost"));
  with_auth.headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
  auto cross = agent.send(with_auth);
  ASSERT_FALSE(cross.has_value());
  EXPECT_EQ(cross.error().kind, HttpTransportError::Kind::RedirectRefused);
  // The error alone would not show that the credentials stayed back, so the server's log is
  // searched for an /echo request that came in under the name localhost.
  EXPECT_EQ(server_.requests().find("\"path\": \"/echo\", \"headers\": [[\"host\", \"localhost"),
            std::string::npos);
  with_auth.url = url("/to?u=/echo&s=307");
  auto same = agent.send(with_auth);
  ASSERT_TRUE(same.has_value());
  EXPECT_NE(same->body.find("[\"authorization\", \"Bearer secret\"]"), std::string::npos);
}

TEST_F(HttpAgentLoopback, ReadTimeoutAndRefusedConnection) {
  // One second of read time-out against a server that holds its answer for four, so the time-out
  // has to come first.
  HttpAgent agent = fresh_agent({1, 5, std::nullopt, std::nullopt});
  HttpRequest slow;
  slow.url = url("/slow?secs=4");
  auto timed_out = agent.send(slow);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, HttpTransportError::Kind::Timeout)
      << timed_out.error().message;

  HttpRequest closed;
  // A port picked as free has no listener, so the loopback connection is refused at once and the
  // failure is of kind Connect, not Timeout.
  closed.url = "http://127.0.0.1:" + std::to_string(ts::free_port()) + "/";
  auto refused = agent.send(closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpTransportError::Kind::Connect);

  // Only HTTP and HTTPS go out through the agent.
  HttpRequest file;
  file.url = "file:///etc/passwd";
  EXPECT_FALSE(agent.send(file).has_value());
}

TEST_F(HttpAgentLoopback, ARequestTimeLimitEndsTheWholeExchange) {
  // A read time-out far away: only the request's own limit can end this one in time.
  HttpAgent agent = fresh_agent({300, 5, std::nullopt, std::nullopt});
  HttpRequest slow;
  slow.method = "POST";
  slow.url = url("/slow?secs=5");
  // The deadline is a point in time on the steady clock, not a duration, so it is taken right
  // before sending. One second is well short of both the server's five and the agent's 300.
  slow.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto timed_out = agent.send(slow);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, HttpTransportError::Kind::Timeout)
      << timed_out.error().message;

  // Within the limit, redirects are followed as usual.
  HttpRequest hops;
  hops.url = url("/redirect/2");
  // One deadline spans every hop of the redirect chain, and it is generous here so that following
  // the hops is what gets tested.
  hops.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto arrived = agent.send(hops);
  ASSERT_TRUE(arrived.has_value()) << arrived.error().message;
  EXPECT_EQ(arrived->body, "arrived");
}

TEST_F(HttpAgentLoopback, SharedAgentsAndTheCacheOfSixteen) {
  // Distinct user agents keep these settings apart from anything else the process cached.
  auto settings = [](int i) {
    return HttpSettings{std::nullopt, std::nullopt, std::nullopt,
                        "cache-test-" + std::to_string(i)};
  };
  HttpAgent first = build_http_agent(settings(0));
  // Equal settings lead to the very same agent, not merely to one configured alike.
  EXPECT_TRUE(build_http_agent(settings(0)).same_agent(first));
  std::vector<HttpAgent> others;
  // Sixteen further settings make seventeen with the first, one more than the cache holds, so
  // settings(0) is the one dropped.
  for (int i = 1; i <= 16; ++i) others.push_back(build_http_agent(settings(i)));
  // The first left the cache, yet its holder can still use it.
  EXPECT_EQ(get(first, url("/redirect/0")).body, "arrived");
  HttpAgent again = build_http_agent(settings(0));
  EXPECT_FALSE(again.same_agent(first));
  // Rebuilding the first pushed out the second; the third..seventeenth are still cached.
  for (int i = 2; i <= 16; ++i) {
    // The loop above started at 1, so the agent of settings(i) sits at index i - 1. These look-ups
    // all find their entry and therefore push nothing out.
    EXPECT_TRUE(build_http_agent(settings(i)).same_agent(others[i - 1])) << i;
  }
  // This check has to come after the loop: settings(1) is no longer cached, so asking for it
  // builds a new agent, which takes a place in the full cache and would push out an entry the loop
  // still expects.
  EXPECT_FALSE(build_http_agent(settings(1)).same_agent(others[0]));
  // An equal record resolved from the environment is the same agent.
  EXPECT_TRUE(http_agent().same_agent(build_http_agent(http_settings_from_env({}))));
}

TEST_F(HttpAgentLoopback, ProxyFromSettingsAndEnvironment) {
  start_proxy();
  // No scheme, trailing slash: an HTTP proxy.
  HttpAgent via_settings = fresh_agent({std::nullopt, std::nullopt, proxy_address() + "/",
                                        std::nullopt});
  EXPECT_EQ(get(via_settings, url("/redirect/0")).body, "arrived");
  // A request line with the full URL is what a client sends to an HTTP proxy, so finding it in the
  // proxy's log shows the request did not go directly.
  EXPECT_NE(proxy_.requests().find("GET " + url("/redirect/0")), std::string::npos)
      << proxy_.requests();

  // ALL_PROXY comes before HTTP_PROXY, for plain HTTP too; NO_PROXY does not exempt anything.
  env_.set("ALL_PROXY", proxy_address());
  // Picking this address instead would make the request below fail, so its 200 confirms the order
  // of the two variables.
  env_.set("HTTP_PROXY", "127.0.0.1:1");
  env_.set("NO_PROXY", "127.0.0.1,localhost");
  HttpAgent via_env = fresh_agent();
  EXPECT_EQ(via_env.effective_proxy(), "http://" + proxy_address());
  EXPECT_EQ(get(via_env, url("/echo")).status, 200);
  EXPECT_NE(proxy_.requests().find("GET " + url("/echo")), std::string::npos);

  // An https proxy is refused with a warning and requests go out directly.
  env_.set("ALL_PROXY", "https://" + proxy_address());
  testing::internal::CaptureStderr();
  HttpAgent direct = fresh_agent();
  std::string warning = testing::internal::GetCapturedStderr();
  // Only the start is compared, since the reason that follows is already checked word for word in
  // the proxy parsing cases.
  EXPECT_TRUE(warning.starts_with("sorbel: ignoring invalid proxy 'https://" + proxy_address() +
                                  "': "))
      << warning;
  // The log already holds earlier requests, so it is copied first and compared afterwards.
  // HTTP_PROXY is still set, yet the refused ALL_PROXY does not make the agent fall back to it:
  // the request arrives without a proxy.
  std::string before = proxy_.requests();
  EXPECT_EQ(get(direct, url("/redirect/0")).body, "arrived");
  EXPECT_EQ(proxy_.requests(), before);
}

TEST_F(HttpAgentLoopback, ExtraCaCertificateIsAddedToTheRoots) {
  start_tls_server();
  HttpRequest r;
  r.url = tls_url("/echo");

  // Sent before SORBEL_CA_CERT is set, to show that the test CA is not trusted by default;
  // otherwise the success further down would prove nothing.
  auto unverified = fresh_agent().send(r);
  ASSERT_FALSE(unverified.has_value());
  EXPECT_EQ(unverified.error().kind, HttpTransportError::Kind::Tls) << unverified.error().message;

  const std::size_t system_roots = tls_root_store().trust_root_count;
  // The CA among text and a broken block: only the certificate counts.
  ts::write_file(dir_ / "extra.pem", "comment line\n-----BEGIN CERTIFICATE-----\nnot base64\n"
                                     "-----END CERTIFICATE-----\n" +
                                         ts::read_file(dir_ / "ca.pem"));
  env_.set("SORBEL_CA_CERT", (dir_ / "extra.pem").string());
  // The file has two certificate blocks but only one can be decoded, so the count grows by one.
  // The store is read from the environment anew on this call, which is why the variable takes
  // effect at once.
  EXPECT_EQ(tls_root_store().trust_root_count, system_roots + 1);
  // A new agent is needed, as one that has already spoken TLS has read its roots and would not see
  // the changed variable.
  auto verified = fresh_agent().send(r);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(verified->status, 200);

  // Through the proxy the TLS session is tunnelled with CONNECT and verified all the same.
  start_proxy();
  auto tunnelled = fresh_agent({std::nullopt, std::nullopt, proxy_address(), std::nullopt}).send(r);
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().message;
  // The proxy sees only the host and port of the tunnel; the request itself passes through it
  // encrypted.
  EXPECT_NE(proxy_.requests().find("CONNECT 127.0.0.1:" + std::to_string(tls_server_.port)),
            std::string::npos);

  // SSL_CERT_FILE replaces the system roots; SORBEL_CA_CERT still adds to them.
  env_.set("SSL_CERT_FILE", (dir_ / "ca.pem").string());
  env_.unset("SORBEL_CA_CERT");
  // With the added file unset again, the count of one is the test CA alone, and the request below
  // succeeds on that root without the system's.
  EXPECT_EQ(tls_root_store().trust_root_count, 1u);
  EXPECT_TRUE(fresh_agent().send(r).has_value());
}

// The roots are read on an agent's first request that speaks TLS: an agent of plain HTTP
// requests never reads them, and one that speaks TLS reports an unreadable file once.
TEST_F(HttpAgentLoopback, UnreadableCaFileWarnsOncePerAgentThatSpeaksTls) {
  start_tls_server();
  env_.set("SORBEL_CA_CERT", (dir_ / "missing.pem").string());
  const std::string line =
      "sorbel: SORBEL_CA_CERT unreadable (" + (dir_ / "missing.pem").string() +
      "): No such file or directory\n";
  HttpRequest tls_request;
  tls_request.url = tls_url("/echo");
  testing::internal::CaptureStderr();
  HttpAgent a = fresh_agent();
  HttpAgent b = fresh_agent();
  // A plain HTTP request must not touch the roots, so nothing may have been printed by either
  // agent up to this point.
  EXPECT_EQ(get(a, url("/redirect/0")).status, 200);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // The server's CA is not among the roots: each request fails verification, and each agent
  // says once that the file could not be read.
  for (HttpAgent* agent : {&a, &b, &a}) {
    auto refused = agent->send(tls_request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpTransportError::Kind::Tls) << refused.error().message;
  }
  // Three failed requests but two lines: agent a is used twice and reports the missing file only
  // the first time, agent b once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
  EXPECT_GT(tls_root_store().trust_root_count, 0u);  // the system roots are still there
}

// The policy's allow-list, as the workspace policy installs it.
struct RecordingPolicy {
  // Guards the list while a hook appends to it. The test itself reads and clears the list without
  // the lock, between requests, when no hook is running.
  std::mutex mutex;
  std::vector<std::string> seen;
  // Must be set before the first request: it is searched for as a substring, and an empty text is
  // found in everything, so each request would be refused.
  std::string refused_host;

  // The hooks hold a pointer to this object, so it has to outlive their installation. One function
  // serves as both checks, which puts URLs and "host:port" texts into a single list in the order
  // they were asked about. A returned text refuses the request and becomes the error message; no
  // value lets it pass.
  HttpPolicyHooks hooks() {
    auto check = [this](std::string_view what) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      seen.emplace_back(what);
      if (what.find(refused_host) != std::string_view::npos) {
        return "policy: " + refused_host + " is outside every allowed domain, so this request "
                                           "was not sent";
      }
      return std::nullopt;
    };
    return HttpPolicyHooks{[] { return true; }, check, check};
  }
};

TEST_F(HttpAgentLoopback, PolicyHooksSeeEveryHopAndTheProxyHost) {
  RecordingPolicy policy;
  policy.refused_host = "localhost";
  // An agent settles whether hooks are installed when it is built, so this one is made before the
  // hooks are set and the one under test after.
  EXPECT_FALSE(fresh_agent().policy_hooks_installed());
  set_http_policy_hooks(policy.hooks());
  HttpAgent agent = fresh_agent();
  ASSERT_TRUE(agent.policy_hooks_installed());

  HttpRequest r;
  r.url = url("/echo", "localhost");
  auto refused = agent.send(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpTransportError::Kind::PolicyRefused);
  EXPECT_EQ(refused.error().message,
            "policy: localhost is outside every allowed domain, so this request was not sent");
  // The server was started for this test alone, so an empty log means that not even a connection
  // with a request reached it.
  EXPECT_EQ(server_.requests(), "");  // nothing was sent

  // A redirect to a refused host is stopped at that hop.
  r.url = url("/to?u=" + url("/echo", "localhost"));
  refused = agent.send(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpTransportError::Kind::PolicyRefused);
  EXPECT_EQ(server_.requests().find("/echo"), std::string::npos);

  // Allowed: the URL and the "host:port" to resolve are both checked.
  policy.seen.clear();
  EXPECT_EQ(get(agent, url("/redirect/0")).status, 200);
  // The order matters as well: the URL is checked first, then the address about to be connected
  // to.
  EXPECT_EQ(policy.seen, (std::vector<std::string>{url("/redirect/0"),
                                                   "127.0.0.1:" + std::to_string(server_.port)}));

  // With a proxy, the name resolved is the proxy's, and redirects come back unfollowed.
  start_proxy();
  HttpAgent proxied = fresh_agent({std::nullopt, std::nullopt, proxy_address(), std::nullopt});
  policy.seen.clear();
  // Not followed here, so the 302 and its Location header reach the caller as the answer, and the
  // policy list below holds one hop only.
  HttpResponse redirect = get(proxied, url("/redirect/1"));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "/redirect/0");
  // The second entry is the proxy's address where the direct agent had the server's, since the
  // proxy is the host this agent connects to.
  EXPECT_EQ(policy.seen, (std::vector<std::string>{url("/redirect/1"), proxy_address()}));

  // Agents built earlier keep their decision but consult the current hooks.
  set_http_policy_hooks(allow_all_http_policy_hooks());
  EXPECT_TRUE(agent.policy_hooks_installed());
  // The same agent and URL that were refused at the start now get through, because the hooks are
  // looked up at each request and not copied into the agent.
  EXPECT_EQ(get(agent, url("/echo", "localhost")).status, 200);
}

}  // namespace
}  // namespace sorbel
