#pragma once
// A spreadsheet's date-time serial (days since 1899-12-30, the day's time as its fraction) as
// microseconds, read from the text a workbook holds rather than from the nearest double: the
// one conversion of our duckdb program's workbook reader and of src.excel's declared columns.
//
// Writers keep a date-time to the millisecond and write its serial with as many digits as they
// choose: openpyxl the shortest text that reads back as the double it computed
// (47155.82560004629, half a microsecond from 2029-02-06 19:48:51.844), Excel 17 digits.
// Rounding the serial's value to the microsecond would put a millisecond instant a microsecond
// off; so the instant is the whole millisecond that the written digits stand for, where one lies
// within what they can tell apart (half a unit of their last digit, or one and a half steps of a
// double of that size), and the nearest microsecond otherwise (a serial written with enough
// digits to hold microseconds keeps them).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorbel {

namespace workbook_serial_detail {

inline constexpr std::int64_t kDayMicros = 86400000000ll;
// Days from 1899-12-30 to 1970-01-01.
inline constexpr std::int64_t kEpochSerial = 25569;

// |x| for the 128-bit values below.
inline __int128 abs128(__int128 x) { return x < 0 ? -x : x; }

// x / d rounded to the nearest, halves away from zero; d > 0.
inline __int128 div_round(__int128 x, __int128 d) {
  const __int128 q = x / d, r = x % d;
  if (2 * abs128(r) >= d) return x < 0 ? q - 1 : q + 1;
  return q;
}

}  // namespace workbook_serial_detail

// Microseconds since 1899-12-30 00:00 of the serial written as `text`: an optional sign, digits
// with an optional point, an optional exponent ("45398.0998220949", "1.1574074074074073E-5"),
// blanks around it allowed. None for any other text and for an instant past about 290,000 years.
inline std::optional<std::int64_t> workbook_serial_offset_micros(std::string_view text) {
  using namespace workbook_serial_detail;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // The value is mantissa * 10^exponent; digits past the 25th significant one change nothing
  // that a microsecond can show, and are counted only for their place.
  __int128 mantissa = 0;
  int exponent = 0, significant = 0, digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    if (significant < 25) {
      mantissa = mantissa * 10 + (c - '0');
      if (mantissa != 0) ++significant;
      if (point) --exponent;
    } else if (!point) {
      ++exponent;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) minus = text[i++] == '-';
    int e = 0, e_digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++e_digits)
      if (e < 10000) e = e * 10 + (text[i] - '0');
    if (e_digits == 0) return std::nullopt;
    exponent += minus ? -e : e;
  }
  if (i != text.size()) return std::nullopt;
  if (negative) mantissa = -mantissa;
  if (mantissa == 0) return 0;
  // Microseconds = mantissa * 864 * 10^(exponent + 8); `units` counts them in 10^place.
  const int place = exponent + 8;
  __int128 units = mantissa * 864;
  if (place >= 0) {
    for (int k = 0; k < place; ++k) {
      units *= 10;
      if (abs128(units) > (static_cast<__int128>(1) << 62)) return std::nullopt;
    }
    return static_cast<std::int64_t>(units);
  }
  if (place < -30) return 0;
  __int128 scale = 1;
  for (int k = 0; k < -place; ++k) scale *= 10;
  // A whole millisecond within what the digits can tell apart is what they were written for:
  // half a unit of the last written digit (432 units), or, for a serial a writer printed from a
  // double (openpyxl prints the shortest text that reads back as its double), one and a half of
  // the double's steps at this size: its rounding and the rounding of the arithmetic that made
  // it (openpyxl's texts lie up to 0.97 of a step from the millisecond they stand for).
  const __int128 millis = div_round(units, scale * 1000);
  const double serial_days = static_cast<double>(units) / static_cast<double>(scale) / 864e8;
  int binary_exponent = 0;
  std::frexp(serial_days, &binary_exponent);
  const double double_step_units = std::ldexp(1.5, binary_exponent - 53) * 864e8 * static_cast<double>(scale);
  const double tolerance = std::max(432.0, double_step_units);
  const __int128 micros = static_cast<double>(abs128(units - millis * 1000 * scale)) <= tolerance
                              ? millis * 1000
                              : div_round(units, scale);
  if (abs128(micros) > (static_cast<__int128>(1) << 62)) return std::nullopt;
  return static_cast<std::int64_t>(micros);
}

// Microseconds since 1970-01-01 of a serial of the 1900 date system: serial 1 is 1900-01-01, and
// the days before the phantom 29 February 1900 (serial 60) stand one day later than the count
// from 1899-12-30 says (serial 59 is 1900-02-28), as every workbook reader takes them. None for
// a text workbook_serial_offset_micros does not read and for the phantom day itself.
inline std::optional<std::int64_t> workbook_serial_epoch_micros(std::string_view text) {
  using namespace workbook_serial_detail;
  std::optional<std::int64_t> micros = workbook_serial_offset_micros(text);
  if (!micros) return std::nullopt;
  if (*micros >= 60 * kDayMicros && *micros < 61 * kDayMicros) return std::nullopt;
  if (*micros > 0 && *micros < 60 * kDayMicros) *micros += kDayMicros;
  return *micros - kEpochSerial * kDayMicros;
}

}  // namespace sorbel
