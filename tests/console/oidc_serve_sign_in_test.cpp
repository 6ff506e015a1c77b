// The OIDC sign-in end to end: the real `sorbel-runner serve` with an oidc.json naming a
// loopback HTTPS stand-in provider, driven over HTTP as a browser would drive it.
#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/console/oidc_sign_in_provider.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel {
namespace {

using oidc_testing::Json;
using oidc_testing::SignInProvider;

std::optional<std::string> set_cookie_value(const httplib::Response& res, const std::string& name) {
  for (const auto& [key, value] : res.headers)
    if (key == "Set-Cookie" && value.starts_with(name + "=") && !value.starts_with(name + "=;"))
      return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
  return std::nullopt;
}

TEST(OidcServeSignIn, BrowserSignsInThroughTheProviderAndIsKnownToTheConsole) {
  SignInProvider provider;
  e2e::TempDir workspace;
  const int port = testing_peers::free_loopback_port();
  const std::string console = "http://127.0.0.1:" + std::to_string(port);
  Json config{{"issuer", provider.base_url()},
              {"clientId", "console-client"},
              {"redirectUri", console + "/auth/oidc/callback"},
              {"roleMappings", Json::array({Json{{"claim", "groups"}, {"contains", "ops"}, {"role", "operator"}}})}};
  e2e::write_text(workspace.path() / ".sorbel" / "oidc.json", config.dump());

  e2e::EnvChanges env{{"SORBEL_CONSOLE_TOKEN", "a-shared-token-long-enough-1234"}};
  for (const char* name : {"SORBEL_HTTPS_PROXY", "SORBEL_PROXY", "HTTPS_PROXY", "https_proxy",
                           "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"})
    env[name] = std::nullopt;
  e2e::BackgroundProgram serve(e2e::runner_bin(),
                               {"serve", "--host", "127.0.0.1", "--port", std::to_string(port),
                                "--workspace", workspace.path().string()},
                               workspace.path(), env, workspace.path() / "serve.out",
                               workspace.path() / "serve.err");
  ASSERT_TRUE(serve.started());
  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(30, 0);
  ASSERT_TRUE(e2e::wait_until([&] { return static_cast<bool>(browser.Get("/healthz")); },
                              std::chrono::seconds(20)))
      << e2e::read_text(workspace.path() / "serve.err");

  auto login = browser.Get("/auth/oidc/login");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 302) << login->body;
  auto login_cookie = set_cookie_value(*login, "sorbel_oidc_login");
  ASSERT_TRUE(login_cookie);

  const std::string back = provider.browse_to(login->get_header_value("Location"));
  ASSERT_TRUE(back.starts_with(console + "/auth/oidc/callback?code=")) << back;
  auto done = browser.Get(back.substr(console.size()), {{"Cookie", "sorbel_oidc_login=" + *login_cookie}});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(done->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // An inline icon, so the browser asks no /favicon.ico with its new session.
  EXPECT_NE(done->body.find("<link rel=\"icon\" href=\"data:"), std::string::npos) << done->body;
  auto session = set_cookie_value(*done, "sorbel_console");
  ASSERT_TRUE(session);

  // The page the browser lands on keeps the session's secret; the page sends it with each call.
  std::smatch secret;
  ASSERT_TRUE(std::regex_search(done->body, secret, std::regex("'sorbel-session', '([A-Za-z0-9_-]{43})'")))
      << done->body;
  auto whoami = browser.Get("/api/whoami", {{"Cookie", "sorbel_console=" + *session}, {"X-Sorbel-Session", secret[1].str()}});
  ASSERT_TRUE(whoami);
  EXPECT_EQ(whoami->status, 200);
  Json who = Json::parse(whoami->body);
  EXPECT_EQ(who["label"], "u123 (Jane Doe)");
  EXPECT_EQ(who["role"], "operator");

  // The spent callback does not sign in a second time.
  auto again = browser.Get(back.substr(console.size()), {{"Cookie", "sorbel_oidc_login=" + *login_cookie}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);

  const std::string audit = e2e::read_text(workspace.path() / "logs" / "audit.ndjson");
  EXPECT_NE(audit.find("\"oidc.signin\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("u123 (Jane Doe) as operator"), std::string::npos) << audit;
  // Neither the code nor the session key reaches the log or the server's output.
  const std::string code = oidc_testing::query_value(back, "code");
  const std::string err = e2e::read_text(workspace.path() / "serve.err");
  for (const std::string* text : {&audit, &err}) {
    EXPECT_EQ(text->find(code), std::string::npos);
    EXPECT_EQ(text->find(*session), std::string::npos);
  }
}

}  // namespace
}  // namespace sorbel
