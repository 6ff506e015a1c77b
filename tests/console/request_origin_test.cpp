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

struct RequestOriginCase {
  std::string_view name;
  std::string bind_host;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  bool allowed;
};

class RequestOrigin : public testing::TestWithParam<RequestOriginCase> {};

TEST_P(RequestOrigin, Decides) {
  ConsoleRequest r;
  r.method = "POST";
  r.path = "/api/run";
  r.origin = GetParam().origin;
  r.host = GetParam().host;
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
        RequestOriginCase{"loopback_local_origin", "127.0.0.1", "http://localhost:8080", "127.0.0.1:8080", true},
        RequestOriginCase{"loopback_foreign_origin", "127.0.0.1", "https://evil.example", "127.0.0.1:8080", false},
        RequestOriginCase{"v6_loopback_bracketed_host", "::1", std::nullopt, "[::1]:8080", true},
        RequestOriginCase{"v6_bind_bracketed_lan_host", "[::1]", std::nullopt, "192.168.1.20:8080", false},
        RequestOriginCase{"v6_bind_bracketed_local", "[::1]", "http://[::1]:8080", "[::1]:8080", true},
        RequestOriginCase{"any_same_origin_and_host", "0.0.0.0", "http://10.0.0.5:8080", "10.0.0.5:8080", true},
        RequestOriginCase{"any_origin_other_host", "0.0.0.0", "http://10.0.0.5:8080", "10.0.0.6:8080", false},
        RequestOriginCase{"any_no_origin_lan_host", "0.0.0.0", std::nullopt, "10.0.0.6:8080", true},
        RequestOriginCase{"origin_equals_bind_host", "10.0.0.5", "http://10.0.0.5", "proxy.internal", true},
        RequestOriginCase{"origin_null_refused", "0.0.0.0", "null", "10.0.0.5:8080", false},
        RequestOriginCase{"origin_null_with_null_host", "0.0.0.0", "null", "null", true},
        RequestOriginCase{"origin_null_with_null_bind", "null", "null", std::nullopt, true},
        RequestOriginCase{"case_sensitive", "0.0.0.0", "http://Console.example", "console.example", false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
