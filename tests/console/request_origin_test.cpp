// The Origin and Host check in front of the console's API.
#include "console/server/request_origin.h"

#include <gtest/gtest.h>

namespace sorbel {
namespace {

TEST(RequestHostOf, TakesTheHostPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8080", "localhost"},
      {"https://example.com/path:9", "example.com"},
      {"[::1]:8080", "::1"},
      {"http://[::1]:8080", "::1"},
      {"[::1", "::1"},
      {"10.0.0.5", "10.0.0.5"},
      {"  10.0.0.5:80  ", "10.0.0.5"},
      {"null", "null"},
      {"HTTP://Upper:1", "HTTP"},  // only the lower-case schemes are removed
      {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(host_of(in), want) << in;
}

TEST(RequestLoopbackHost, ExactNamesOnly) {
  for (std::string_view yes : {"127.0.0.1", "localhost", "::1"}) EXPECT_TRUE(is_loopback_host(yes)) << yes;
  for (std::string_view no : {"LOCALHOST", "[::1]", "127.0.0.2", "localhost:8080", " localhost", ""})
    EXPECT_FALSE(is_loopback_host(no)) << no;
}

TEST(RequestWebOrigin, ReadsSchemeHostAndPort) {
  struct Case {
    std::string_view text;
    bool with_path;
    std::optional<WebOrigin> want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", false, WebOrigin{"http", "127.0.0.1", 8080}},
      {"http://localhost", false, WebOrigin{"http", "localhost", 80}},
      {"https://Console.Example", false, WebOrigin{"https", "console.example", 443}},
      {"HTTP://[::1]:9000", false, WebOrigin{"http", "::1", 9000}},
      {"http://127.0.0.1:8080/index.html?x=1", true, WebOrigin{"http", "127.0.0.1", 8080}},
      {"http://127.0.0.1:8080/index.html", false, std::nullopt},  // an Origin has no path
      {"null", false, std::nullopt},
      {"file:///tmp/a.html", true, std::nullopt},
      {"http://user@127.0.0.1:8080", false, std::nullopt},
      {"http://127.0.0.1:0", false, std::nullopt},
      {"http://127.0.0.1:65536", false, std::nullopt},
      {"http://127.0.0.1:", false, std::nullopt},
      {"http://:8080", false, std::nullopt},
      {"http://[::1", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_web_origin(c.text, c.with_path), c.want) << c.text;
}

struct RequestOriginCase {
  std::string_view name;
  std::string bind_host;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  bool allowed;
  std::optional<std::string> referer = std::nullopt;
  std::optional<std::string> forwarded_proto = std::nullopt;
};

class RequestOrigin : public testing::TestWithParam<RequestOriginCase> {};

TEST_P(RequestOrigin, Decides) {
  ConsoleRequest r;
  r.method = "POST";
  r.path = "/api/run";
  r.origin = GetParam().origin;
  r.host = GetParam().host;
  r.referer = GetParam().referer;
  r.forwarded_proto = GetParam().forwarded_proto;
  EXPECT_EQ(origin_allowed(r, GetParam().bind_host), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestOrigin,
    testing::Values(
        RequestOriginCase{"loopback_no_origin_lan_host", "127.0.0.1", std::nullopt, "192.168.1.20:8080", false},
        RequestOriginCase{"loopback_no_origin_local_host", "127.0.0.1", std::nullopt, "localhost:8080", true},
        RequestOriginCase{"loopback_no_headers", "127.0.0.1", std::nullopt, std::nullopt, true},
        RequestOriginCase{"loopback_rebound_name", "localhost", "http://evil.example:8080", "evil.example:8080",
                          false},
        RequestOriginCase{"loopback_same_origin", "127.0.0.1", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
        RequestOriginCase{"loopback_other_port", "127.0.0.1", "http://127.0.0.1:9999", "127.0.0.1:8080", false},
        RequestOriginCase{"loopback_other_name", "127.0.0.1", "http://localhost:8080", "127.0.0.1:8080", false},
        RequestOriginCase{"loopback_other_scheme", "127.0.0.1", "https://127.0.0.1:8080", "127.0.0.1:8080", false},
        RequestOriginCase{"loopback_foreign_origin", "127.0.0.1", "https://evil.example", "127.0.0.1:8080", false},
        RequestOriginCase{"origin_without_host", "127.0.0.1", "http://127.0.0.1:8080", std::nullopt, false},
        RequestOriginCase{"default_port_both_sides", "0.0.0.0", "http://console.example", "console.example:80", true},
        RequestOriginCase{"referer_same_origin", "127.0.0.1", std::nullopt, "127.0.0.1:8080", true,
                          "http://127.0.0.1:8080/"},
        RequestOriginCase{"referer_other_port", "127.0.0.1", std::nullopt, "127.0.0.1:8080", false,
                          "http://127.0.0.1:9999/a.html"},
        RequestOriginCase{"origin_wins_over_referer", "127.0.0.1", "http://127.0.0.1:9999", "127.0.0.1:8080", false,
                          "http://127.0.0.1:8080/"},
        RequestOriginCase{"behind_tls_proxy", "0.0.0.0", "https://console.example", "console.example", true,
                          std::nullopt, "https"},
        RequestOriginCase{"v6_loopback_bracketed_host", "::1", std::nullopt, "[::1]:8080", true},
        RequestOriginCase{"v6_bind_bracketed_lan_host", "[::1]", std::nullopt, "192.168.1.20:8080", false},
        RequestOriginCase{"v6_bind_bracketed_local", "[::1]", "http://[::1]:8080", "[::1]:8080", true},
        RequestOriginCase{"any_same_origin_and_host", "0.0.0.0", "http://10.0.0.5:8080", "10.0.0.5:8080", true},
        RequestOriginCase{"any_origin_other_host", "0.0.0.0", "http://10.0.0.5:8080", "10.0.0.6:8080", false},
        RequestOriginCase{"any_no_origin_lan_host", "0.0.0.0", std::nullopt, "10.0.0.6:8080", true},
        RequestOriginCase{"origin_null_refused", "0.0.0.0", "null", "10.0.0.5:8080", false},
        RequestOriginCase{"host_case_folded", "0.0.0.0", "http://console.example", "Console.Example", true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
