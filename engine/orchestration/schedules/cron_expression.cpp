/*
 * Parses cron expressions with a leading seconds field into bit masks and searches those masks for
 * matching local times. normalize_cron_expr first brings the five-field form into the six-field
 * one, renumbering weekdays, since CronExpression::parse accepts only six or seven fields. parse
 * runs each field through parse_field with the rule at the same position and packs the result into
 * a mask. matches tests one moment against the masks, while next_after walks them from year down
 * to second. Both work on local time without any time zone.
 */
#include "engine/orchestration/schedules/cron_expression.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include <fmt/format.h>

#include "engine/base/text.h"

namespace sorbel {

namespace {

using namespace std::chrono;

constexpr int kMinCronYear = 1970;
constexpr int kMaxCronYear = 2099;
// Longer digit runs are refused before conversion, so no field value can overflow.
constexpr std::size_t kMaxCronDigits = 5;

// Runs of blanks count as one separator and leave no empty fields, unlike split_on, which keeps
// empty pieces.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Returns at least one piece, even for empty text. "1,,2" gives "1", "" and "2", which lets
// parse_field refuse the empty item.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// A whole decimal number of at most kMaxCronDigits digits.
std::optional<unsigned> small_number(std::string_view text) {
  if (text.empty() || text.size() > kMaxCronDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    // Signs and blanks are refused too, so "+5" is not a number here.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// One day-of-week item of the five-field form in its seconds-first numbering, or the item as
// written when it is not one of the numeric forms that are renumbered.
std::string convert_weekday_item(std::string_view item) {
  // The five-field form counts Sunday as 0 or 7 and Monday as 1; the seconds-first form counts
  // Sunday as 1 up to Saturday as 7. "1-5" therefore becomes "2,3,4,5,6".
  std::string_view range = item;
  unsigned step = 1;
  bool has_step = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    auto parsed = small_number(item.substr(slash + 1));
    if (!parsed || *parsed < 1) return std::string(item);
    step = *parsed;
    has_step = true;
    range = item.substr(0, slash);
  }
  unsigned low = 0;
  unsigned high = 0;
  if (auto dash = range.find('-'); dash != std::string_view::npos) {
    auto a = small_number(range.substr(0, dash));
    auto b = small_number(range.substr(dash + 1));
    if (!a || !b) return std::string(item);
    low = *a;
    high = *b;
  } else {
    if (has_step) return std::string(item);
    auto a = small_number(range);
    if (!a) return std::string(item);
    low = high = *a;
  }
  // Passed on unchanged, so that parse can report it: "5-1" fails there as a range that starts
  // after its end.
  if (low > 7 || high > 7 || low > high) return std::string(item);
  std::array<bool, 8> named{};
  // Marking days in a set folds 0 and 7 into one Sunday and restores ascending order: "5-7/2"
  // visits 5 and 7, marks 6 and 1, and is written "1,6". A list is needed because a renumbered
  // range may wrap around the end of the week.
  for (unsigned v = low; v <= high; v += step) named[v == 0 || v == 7 ? 1 : v + 1] = true;
  std::string out;
  for (unsigned v = 1; v <= 7; ++v) {
    if (!named[v]) continue;
    if (!out.empty()) out += ',';
    out += static_cast<char>('0' + v);
  }
  return out;
}

struct FieldRule {
  std::string_view name;
  unsigned min;
  unsigned max;
  const std::string_view* names;  // names[i] is the value min + i; nullptr when none
  std::size_t name_count;
  bool question_mark;             // "?" allowed as "*"
};

constexpr std::string_view kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::string_view kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Indexed by field position, so the order must match both the expression's fields and the switch
// in CronExpression::parse.
constexpr FieldRule kRules[7] = {
    {"seconds", 0, 59, nullptr, 0, false},
    {"minutes", 0, 59, nullptr, 0, false},
    {"hours", 0, 23, nullptr, 0, false},
    {"day of month", 1, 31, nullptr, 0, true},
    {"month", 1, 12, kMonthNames, 12, false},
    {"day of week", 1, 7, kDayNames, 7, true},
    {"year", kMinCronYear, kMaxCronYear, nullptr, 0, false},
};

std::expected<unsigned, std::string> field_value(const FieldRule& rule, std::string_view text) {
  // Numbers are tried first, then names without regard to case: "tue" is index 2 in kDayNames,
  // giving 1 + 2 = 3. A digit run that is too long falls through and is reported as not a number.
  if (auto n = small_number(text)) {
    if (*n < rule.min || *n > rule.max)
      return std::unexpected(fmt::format("{} value {} is out of range {}-{}", rule.name, *n, rule.min, rule.max));
    return *n;
  }
  for (std::size_t i = 0; i < rule.name_count; ++i)
    if (iequals_ascii(text, rule.names[i])) return rule.min + static_cast<unsigned>(i);
  return std::unexpected(fmt::format("{} value {} is not a number{}", rule.name, debug_quoted(text),
                                     rule.names ? " or a name" : ""));
}

// Sets bit (value - min) of `bits` for every value the field names.
std::expected<void, std::string> parse_field(const FieldRule& rule, std::string_view text,
                                             std::vector<bool>& bits) {
  // Clears what the previous field left, since parse reuses one vector for all fields.
  bits.assign(rule.max - rule.min + 1, false);
  for (std::string_view item : split_on(text, ',')) {
    if (item.empty()) return std::unexpected(fmt::format("{} has an empty list item", rule.name));
    std::string_view range = item;
    unsigned step = 1;
    bool has_step = false;
    // The step is cut off before the range is read, so "10-40/15" becomes the range 10-40 with
    // step 15 and names 10, 25 and 40.
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view step_text = item.substr(slash + 1);
      auto parsed = small_number(step_text);
      if (!parsed) return std::unexpected(fmt::format("{} step {} is not a number", rule.name, debug_quoted(step_text)));
      if (*parsed == 0) return std::unexpected(fmt::format("{} step must be at least 1", rule.name));
      step = *parsed;
      has_step = true;
      range = item.substr(0, slash);
    }
    unsigned low = rule.min;
    unsigned high = rule.max;
    if (range == "*" || (rule.question_mark && range == "?")) {
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      auto a = field_value(rule, range.substr(0, dash));
      if (!a) return std::unexpected(a.error());
      auto b = field_value(rule, range.substr(dash + 1));
      if (!b) return std::unexpected(b.error());
      if (*a > *b)
        return std::unexpected(fmt::format("{} range {} starts after its end", rule.name, debug_quoted(range)));
      low = *a;
      high = *b;
    } else {
      auto a = field_value(rule, range);
      if (!a) return std::unexpected(a.error());
      low = *a;
      // A single value with a step runs to the end of the field: "10/20" in minutes names 10, 30
      // and 50.
      high = has_step ? rule.max : *a;
    }
    for (unsigned v = low; v <= high; v += step) {
      bits[v - rule.min] = true;
      if (high - v < step) break;
    }
  }
  return {};
}

template <class Mask>
Mask to_mask(const std::vector<bool>& bits, unsigned offset) {
  // The offset makes the bit number equal the field's value. Fields that start at 1 use offset 1,
  // so day 31 sits at index 30 and lands on bit 31, the top bit of its 32-bit mask.
  Mask m = 0;
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) m |= static_cast<Mask>(Mask{1} << (i + offset));
  return m;
}

// The lowest set bit of `mask` at or above `from`, or -1.
int next_bit(std::uint64_t mask, unsigned from) {
  // Shifting a 64-bit value by 64 or more is undefined, so this is answered before the shift. For
  // bits 0, 15, 30 and 45, a search from 16 gives 30.
  if (from >= 64) return -1;
  std::uint64_t rest = mask & (~std::uint64_t{0} << from);
  return rest ? std::countr_zero(rest) : -1;
}

unsigned days_in_month(int y, unsigned m) {
  return static_cast<unsigned>((year{y} / month{m} / last).day());
}

}  // namespace

std::optional<std::string> normalize_cron_expr(std::string_view text) {
  std::vector<std::string_view> fields = split_fields(text);
  // Returned as written and not validated; errors in these forms surface only in parse.
  if (fields.size() == 6 || fields.size() == 7) return std::string(text);
  if (fields.size() != 5) return std::nullopt;
  std::string dow;
  bool first = true;
  for (std::string_view item : split_on(fields[4], ',')) {
    if (!first) dow += ',';
    first = false;
    dow += convert_weekday_item(item);
  }
  return fmt::format("0 {} {} {} {} {}", fields[0], fields[1], fields[2], fields[3], dow);
}

std::expected<CronExpression, std::string> CronExpression::parse(std::string_view text) {
  std::vector<std::string_view> fields = split_fields(text);
  if (fields.size() != 6 && fields.size() != 7)
    return std::unexpected(fmt::format("expected 6 or 7 fields, found {}", fields.size()));
  CronExpression expr;
  std::vector<bool> bits;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto ok = parse_field(kRules[i], fields[i], bits); !ok) return std::unexpected(ok.error());
    switch (i) {
      case 0: expr.seconds_ = to_mask<std::uint64_t>(bits, 0); break;
      case 1: expr.minutes_ = to_mask<std::uint64_t>(bits, 0); break;
      case 2: expr.hours_ = to_mask<std::uint32_t>(bits, 0); break;
      case 3: expr.days_ = to_mask<std::uint32_t>(bits, 1); break;
      case 4: expr.months_ = to_mask<std::uint16_t>(bits, 1); break;
      case 5: expr.weekdays_ = to_mask<std::uint8_t>(bits, 1); break;
      case 6:
        // Reached only with a seventh field. Even "*" there limits the expression to 1970-2099, as
        // only those years have a bit.
        expr.any_year_ = false;
        for (std::size_t b = 0; b < bits.size(); ++b)
          if (bits[b]) expr.years_[b / 64] |= std::uint64_t{1} << (b % 64);
        break;
    }
  }
  return expr;
}

bool CronExpression::year_named(int y) const {
  if (any_year_) return true;
  if (y < kMinCronYear || y > kMaxCronYear) return false;
  // The years spread over 64-bit words: 2050 is bit 80, which is bit 16 of word 1.
  unsigned b = static_cast<unsigned>(y - kMinCronYear);
  return (years_[b / 64] >> (b % 64)) & 1u;
}

bool CronExpression::matches(local_seconds t) const {
  local_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{t - day};
  // c_encoding counts from Sunday as 0, while the mask has Sunday at bit 1.
  unsigned wd = weekday{day}.c_encoding() + 1;
  return year_named(static_cast<int>(ymd.year())) && ((months_ >> unsigned(ymd.month())) & 1u) &&
         ((days_ >> unsigned(ymd.day())) & 1u) && ((weekdays_ >> wd) & 1u) &&
         ((hours_ >> tod.hours().count()) & 1u) && ((minutes_ >> tod.minutes().count()) & 1u) &&
         ((seconds_ >> tod.seconds().count()) & 1u);
}

std::optional<local_seconds> CronExpression::next_after(local_seconds after) const {
  // The search starts one second later, so a match at `after` itself is not returned and feeding
  // each result back in moves forward.
  const local_seconds start = after + seconds{1};
  const local_days start_day = floor<days>(start);
  const year_month_day ymd{start_day};
  if (!ymd.ok()) return std::nullopt;
  const hh_mm_ss<seconds> tod{start - start_day};
  const int y0 = static_cast<int>(ymd.year());
  const unsigned m0 = unsigned(ymd.month());
  const unsigned d0 = unsigned(ymd.day());
  const unsigned h0 = static_cast<unsigned>(tod.hours().count());
  const unsigned mi0 = static_cast<unsigned>(tod.minutes().count());
  const unsigned s0 = static_cast<unsigned>(tod.seconds().count());
  // year_month_day holds years up to 32767; walks never need to come near it.
  const int last_year = std::min(any_year_ ? y0 + kCronYearSpan : kMaxCronYear, 30000);

  // The earliest named time of day at or after h:mi:s, as seconds since midnight.
  auto time_of_day = [&](unsigned h, unsigned mi, unsigned s) -> std::optional<seconds> {
    for (int hour = next_bit(hours_, h); hour >= 0; hour = next_bit(hours_, static_cast<unsigned>(hour) + 1)) {
      // The given minute and second bind only while the hour, and then the minute, are still the
      // starting ones; after that the search restarts from 0.
      bool same_h = static_cast<unsigned>(hour) == h;
      for (int minute = next_bit(minutes_, same_h ? mi : 0); minute >= 0;
           minute = next_bit(minutes_, static_cast<unsigned>(minute) + 1)) {
        bool same_mi = same_h && static_cast<unsigned>(minute) == mi;
        int second = next_bit(seconds_, same_mi ? s : 0);
        if (second >= 0) return hours{hour} + minutes{minute} + seconds{second};
      }
    }
    return std::nullopt;
  };

  for (int y = y0; y <= last_year; ++y) {
    if (!year_named(y)) continue;
    // The same rule applies to the date: the starting month and day are lower bounds only within
    // the starting year and month.
    const bool same_y = y == y0;
    for (int mo = next_bit(months_, same_y ? m0 : 1); mo >= 0 && mo <= 12;
         mo = next_bit(months_, static_cast<unsigned>(mo) + 1)) {
      const bool same_m = same_y && static_cast<unsigned>(mo) == m0;
      // Stops a named day 31 from being tried in a shorter month, and allows 29 February only in
      // leap years.
      const unsigned dim = days_in_month(y, static_cast<unsigned>(mo));
      for (int d = next_bit(days_, same_m ? d0 : 1); d >= 0 && static_cast<unsigned>(d) <= dim;
           d = next_bit(days_, static_cast<unsigned>(d) + 1)) {
        const local_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
        // Day of month and weekday must both match: "0 0 0 13 * 6" finds only a Friday the 13th.
        if (!((weekdays_ >> (weekday{day}.c_encoding() + 1)) & 1u)) continue;
        const bool same_d = same_m && static_cast<unsigned>(d) == d0;
        // When the starting day has no time left, the walk goes on to the next named day from
        // midnight. "0 30 9 * * *" asked after 09:30:00 starts at 09:30:01, finds no second at or
        // after 1, and returns 09:30:00 the next day.
        if (auto t = same_d ? time_of_day(h0, mi0, s0) : time_of_day(0, 0, 0)) return day + *t;
      }
    }
  }
  return std::nullopt;
}

}  // namespace sorbel
