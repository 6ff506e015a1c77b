#pragma once
// Cron expressions: the classic five-field form rewritten into the seconds-first form, and the
// parser and wall-clock walk of that form. Time zones are not known here (schedule_times.h
// places the wall-clock times this walk names), so this file stays free of the zone database.
//
// Grammar of the seconds-first form: six fields (seconds, minutes, hours, day of month, month,
// day of week) or seven (the same and a year), separated by white space. Each field is a
// comma-separated list of items; an item is "*", a value, or a range "a-b", each optionally
// followed by "/step" ("a/step" runs from a to the field's end). Months may be written JAN to
// DEC and days of the week SUN to SAT (any case); days of the week are numbered 1 (Sunday) to
// 7 (Saturday); "?" stands for "*" in the two day fields. Years run from 1970 to 2099. A day is
// named when both day fields name it. Out-of-range values, a range whose start lies after its
// end, a step of 0 and empty items are refused.
//
// Every input is bounded: numbers longer than a few digits are refused before they are
// converted, and a walk never looks further than kCronYearSpan years past its start, so an
// expression that names no existing day ("0 0 0 30 2 *") ends with no next time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// How many years past its start a walk looks when the year field does not end it sooner. Every
// pattern of days repeats within the 400 years of the Gregorian cycle.
inline constexpr int kCronYearSpan = 400;

// The seconds-first form of `text`: six or seven fields come back exactly as written; five
// fields (minutes, hours, day of month, month, day of week, Sunday 0 or 7) come back as
// "0 m h dom mon dow" joined by single blanks, the numeric day-of-week items renumbered from
// 1 = Sunday. Any other field count gives nothing.
std::optional<std::string> normalize_cron_expr(std::string_view text);

class CronExpression {
 public:
  // Parses the seconds-first form. The error names the field and what is wrong with it.
  static std::expected<CronExpression, std::string> parse(std::string_view text);

  // The first wall-clock time the expression names strictly after `after`, or nothing when
  // there is none before the year field's end or within kCronYearSpan years.
  std::optional<std::chrono::local_seconds> next_after(std::chrono::local_seconds after) const;

  // Whether the expression names `t` (whole seconds).
  bool matches(std::chrono::local_seconds t) const;

 private:
  CronExpression() = default;

  std::uint64_t seconds_ = 0;   // bits 0-59
  std::uint64_t minutes_ = 0;   // bits 0-59
  std::uint32_t hours_ = 0;     // bits 0-23
  std::uint32_t days_ = 0;      // bits 1-31
  std::uint16_t months_ = 0;    // bits 1-12
  std::uint8_t weekdays_ = 0;   // bits 1-7, 1 = Sunday
  std::uint64_t years_[3] = {}; // bit i: the year 1970 + i
  bool any_year_ = true;

  bool year_named(int year) const;
};

}  // namespace sorbel
