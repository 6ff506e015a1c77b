// The plain request record: target, headers and the decoded query every console handler reads.
#include "console/server/request.h"
#include "engine/base/text.h"

#include <gtest/gtest.h>

#include <map>

namespace sorbel {
namespace {

ConsoleRequest request_with_target(std::string target, HttpHeaderFields headers = {}) {
  return parse_console_request(ConsoleRequestHead{"GET", std::move(target), std::move(headers), "127.0.0.1:5000"},
                               "");
}

struct RequestQueryCase {
  std::string_view name;
  std::string target;
  std::string path;
  std::map<std::string, std::string> query;
};

class RequestQuery : public testing::TestWithParam<RequestQueryCase> {};

TEST_P(RequestQuery, SplitsAndDecodes) {
  ConsoleRequest r = request_with_target(GetParam().target);
  EXPECT_EQ(r.path, GetParam().path);
  EXPECT_EQ(r.query, GetParam().query);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestQuery,
    testing::Values(
        RequestQueryCase{"later_duplicate_wins", "/api/x?a=1&a=2", "/api/x", {{"a", "2"}}},
        RequestQueryCase{"bare_flag", "/api/x?flag", "/api/x", {{"flag", ""}}},
        RequestQueryCase{"cut_escape_stays", "/api/x?x=%41%2", "/api/x", {{"x", "A%2"}}},
        RequestQueryCase{"plus_and_escaped_space", "/api/x?q=a+b%20c", "/api/x", {{"q", "a b c"}}},
        RequestQueryCase{"only_ampersands", "/api/x?&&", "/api/x", {}},
        RequestQueryCase{"key_decoded_too", "/api/x?%66ile=p.json", "/api/x", {{"file", "p.json"}}},
        RequestQueryCase{"value_splits_at_first_equals", "/a?f=x=y", "/a", {{"f", "x=y"}}},
        RequestQueryCase{"escaped_ampersand_is_data", "/a?f=a%26b=c", "/a", {{"f", "a&b=c"}}},
        RequestQueryCase{"empty_target", "", "/", {}},
        RequestQueryCase{"only_query", "?a=1", "/", {{"a", "1"}}},
        RequestQueryCase{"fragment_not_query", "/a?b=1#c=2", "/a", {{"b", "1"}}},
        RequestQueryCase{"path_not_decoded", "/api/fs/a%2Fb", "/api/fs/a%2Fb", {}},
        RequestQueryCase{"absolute_form", "http://localhost:8080/api/x?a=1", "/api/x", {{"a", "1"}}},
        RequestQueryCase{"absolute_form_no_path", "http://localhost:8080", "/", {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RequestHeaders, FirstVisibleAsciiValueByNameInAnyCase) {
  ConsoleRequest r = parse_console_request(
      ConsoleRequestHead{"POST",
                         "/api/run",
                         {{"ORIGIN", "http://localhost:8080"},
                          {"Host", "localhost:8080"},
                          {"authorization", "Bearer\tabc"},
                          {"Cookie", "sorbel_console=\xC3\xA9"},
                          {"X-Forwarded-Proto", "https"},
                          {"x-forwarded-proto", "http"},
                          {"X-Other", "1"}},
                         "[::1]:41000"},
      "{\"file\":\"p.json\"}");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.origin, "http://localhost:8080");
  EXPECT_EQ(r.host, "localhost:8080");
  EXPECT_EQ(r.authorization, "Bearer\tabc");
  // A raw UTF-8 byte leaves the field empty rather than half-read.
  EXPECT_EQ(r.cookie, std::nullopt);
  EXPECT_EQ(r.forwarded_proto, "https");
  EXPECT_EQ(r.body, "{\"file\":\"p.json\"}");
  EXPECT_EQ(r.peer, "[::1]:41000");

  // A control byte is as unreadable as a non-ASCII one; a missing header is simply absent.
  EXPECT_EQ(header_text({{"Cookie", std::string("a\0b", 3)}}, "cookie"), std::nullopt);
  EXPECT_EQ(header_text({{"Cookie", "a\x7F"}}, "cookie"), std::nullopt);
  EXPECT_EQ(header_text({}, "cookie"), std::nullopt);
  EXPECT_EQ(header_text({{"Cookie", ""}}, "cookie"), "");
}

TEST(RequestHexDigit, ReadsTheThreeRangesOnly) {
  const std::vector<std::pair<char, std::optional<int>>> cases = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', std::nullopt}, {'G', std::nullopt}, {'%', std::nullopt}, {' ', std::nullopt},
      {'/', std::nullopt}, {':', std::nullopt}, {'@', std::nullopt}, {'`', std::nullopt}};
  for (auto [c, want] : cases) EXPECT_EQ(hex_digit_value(c), want) << c;
}

TEST(RequestPercentDecode, DecodesEscapesAndRepairsUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%2Fb+c%zz%4", "a/b c%zz%4"},
      {"%", "%"},
      {"%4", "%4"},
      {"50%", "50%"},
      {"%%41", "%A"},
      {"%c3%A9", "\xC3\xA9"},
      {"%C3", "\xEF\xBF\xBD"},           // a cut-off sequence becomes U+FFFD
      {"%FFx", "\xEF\xBF\xBDx"},
      {"%00", std::string("\0", 1)},
      {"%2B", "+"},
      {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

}  // namespace
}  // namespace sorbel
