// Cron expressions of schedules: the five-field rewrite and the parser and wall-clock walk of
// the seconds-first form. Properties checked besides "no crash, no overflow, no hang":
// - six- and seven-field texts come back from the rewrite unchanged; five-field ones come back
//   as six fields starting with "0";
// - parsing is deterministic and a refusal has a non-empty text;
// - from several starting points the walk gives a time strictly later that the expression
//   names, never further than the walk's year span, and walking on from it goes on strictly
//   forward.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/orchestration/schedules/cron_expression.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 40> kCronTokens = {
    "*",  "?",  "/",   "-",   ",",   " ",     "\t",   "0",    "1",    "7",    "12",  "23",  "29",  "30",
    "31", "59", "60",  "99999", "2099", "1970", "2100", "*/0", "*/1", "1-5/2", "5-1", "JAN", "dec",
    "MON-FRI", "SUN", "sat", "L", "#", "W", "0 0 0 30 2 *", "0 0 0 29 2 ?", "0 0 12 * * ? 2020",
    "\n", "4294967296", "-0", "00000"};

std::vector<std::string> cron_seeds() {
  return {
      "*/15 * * * *",
      "30 9 * * 1-5",
      "0 30 9 * * 2,3,4,5,6",
      "0 0 12 1 1 ? 2027-2029/2",
      "0 0 0 30 2 *",
      "0 0 0 29 2 MON",
      "59 59 23 31 12 ? 2099",
      "0 0 9 ? JAN,MAR MON-FRI",
      "0 0 * * 0,7",
      "*/7 */11 */5 */3 */2 */2",
      "0 0 0 13 * FRI",
      "0 0 0 31 4,6,9,11 ?",
  };
}

std::optional<std::string> check_cron(std::string_view input, FuzzReport& report) {
  auto normalized = normalize_cron_expr(input);
  std::size_t fields = 0;
  for (std::size_t i = 0; i < input.size();) {
    while (i < input.size() && (input[i] == ' ' || (input[i] >= '\t' && input[i] <= '\r'))) ++i;
    if (i < input.size()) ++fields;
    while (i < input.size() && !(input[i] == ' ' || (input[i] >= '\t' && input[i] <= '\r'))) ++i;
  }
  if ((fields == 6 || fields == 7) && normalized != std::string(input)) return "a six- or seven-field text was rewritten";
  if (fields == 5 && (!normalized || !normalized->starts_with("0 "))) return "a five-field text was not rewritten";
  if (fields != 5 && fields != 6 && fields != 7 && normalized) return "a text of another field count was rewritten";

  const std::string_view text = normalized ? std::string_view(*normalized) : input;
  auto parsed = CronExpression::parse(text);
  auto again = CronExpression::parse(text);
  if (parsed.has_value() != again.has_value()) return "parsing is not deterministic";
  if (!parsed) {
    if (parsed.error().empty()) return "a refusal without a text";
    report.error_text(parsed.error());
    return std::nullopt;
  }

  const std::array<local_seconds, 4> starts = {
      local_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59},
      local_days{year{2025} / 3 / 30} + hours{2} + minutes{30},
      local_days{year{2028} / 2 / 29} + hours{23} + minutes{59} + seconds{59},
      local_days{year{2099} / 12 / 31} + hours{23} + minutes{59} + seconds{59},
  };
  for (local_seconds start : starts) {
    auto next = parsed->next_after(start);
    if (!next) continue;
    if (*next <= start) return "the walk did not move forward";
    if (!parsed->matches(*next)) return "the walk gave a time the expression does not name";
    if (floor<days>(*next) > local_days{year{static_cast<int>(year_month_day{floor<days>(start)}.year()) +
                                              kCronYearSpan + 1} / 1 / 1})
      return "the walk went past its year span";
    auto after = parsed->next_after(*next);
    if (after && *after <= *next) return "walking on went backwards";
    if (after && !parsed->matches(*after)) return "walking on gave a time the expression does not name";
  }
  return std::nullopt;
}

}  // namespace

const FuzzTarget& cron_fuzz_target() {
  static const FuzzTarget target{"cron", cron_seeds, kCronTokens, check_cron};
  return target;
}

}  // namespace sorbel::fuzz
