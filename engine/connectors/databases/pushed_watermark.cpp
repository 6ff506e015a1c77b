#include "engine/connectors/databases/pushed_watermark.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/state/saved_watermark.h"
#include "engine/state/state_piece.h"

namespace sorbel {

namespace {

bool plain_integer(std::string_view digits) {
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  return !digits.empty() && digits.size() <= 39 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-1.5", "2e10", "3.": what a number literal of every server reads, and nothing more.
bool plain_number(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  std::size_t i = 0;
  if (text[i] == '-' || text[i] == '+') ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == text.size();
}

std::optional<WatermarkKind> kind_of(std::string_view type) {
  static constexpr std::string_view kIntegerTypes[] = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
                                                       "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
  if (std::find(std::begin(kIntegerTypes), std::end(kIntegerTypes), type) != std::end(kIntegerTypes))
    return WatermarkKind::Integer;
  if (type.starts_with("DECIMAL(") || type == "DOUBLE" || type == "FLOAT") return WatermarkKind::Number;
  if (type == "DATE") return WatermarkKind::Date;
  if (type == "TIMESTAMP" || type == "TIMESTAMP_S" || type == "TIMESTAMP_MS" || type == "TIMESTAMP_NS")
    return WatermarkKind::Timestamp;
  if (type == "TIMESTAMP WITH TIME ZONE") return WatermarkKind::TimestampTz;
  if (type == "VARCHAR") return WatermarkKind::Text;
  return std::nullopt;
}

// Reads `n` digits at `at` of `text`, moving past them.
std::optional<int> mark_digits(std::string_view text, std::size_t& at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += n;
  return value;
}

bool mark_char(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::string> watermark_utc_text(std::string_view t) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = mark_digits(t, at, 4);
  if (!y || !mark_char(t, at, '-')) return std::nullopt;
  const auto mo = mark_digits(t, at, 2);
  if (!mo || !mark_char(t, at, '-')) return std::nullopt;
  const auto d = mark_digits(t, at, 2);
  if (!d || !mark_char(t, at, ' ')) return std::nullopt;
  const auto h = mark_digits(t, at, 2);
  if (!h || !mark_char(t, at, ':')) return std::nullopt;
  const auto mi = mark_digits(t, at, 2);
  if (!mi || !mark_char(t, at, ':')) return std::nullopt;
  const auto s = mark_digits(t, at, 2);
  if (!s) return std::nullopt;
  int micros = 0;
  if (mark_char(t, at, '.')) {
    int digits = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9' && digits < 6) {
      micros = micros * 10 + (t[at++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  if (at >= t.size() || (t[at] != '+' && t[at] != '-')) return std::nullopt;
  const int sign = t[at++] == '-' ? -1 : 1;
  const auto oh = mark_digits(t, at, 2);
  if (!oh) return std::nullopt;
  int offset_s = *oh * 3600;
  if (mark_char(t, at, ':')) {
    const auto om = mark_digits(t, at, 2);
    if (!om) return std::nullopt;
    offset_s += *om * 60;
    if (mark_char(t, at, ':')) {
      const auto os = mark_digits(t, at, 2);
      if (!os) return std::nullopt;
      offset_s += *os;
    }
  }
  if (at != t.size() || *y < 1 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day day{year{*y}, month{static_cast<unsigned>(*mo)}, std::chrono::day{static_cast<unsigned>(*d)}};
  if (!day.ok()) return std::nullopt;
  const sys_time<microseconds> local =
      sys_days(day) + hours(*h) + minutes(*mi) + seconds(*s) + microseconds(micros);
  const sys_time<microseconds> utc = local - seconds(sign * offset_s);
  const sys_days utc_day = floor<days>(utc);
  const year_month_day ymd{utc_day};
  if (ymd.year() < year{1} || ymd.year() > year{9999}) return std::nullopt;
  const hh_mm_ss<microseconds> clock{utc - utc_day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::optional<PushedWatermark> pushed_watermark(const NativeCall& call) {
  auto typed = pushed_typed_watermark(call);
  if (!typed || typed->kind != WatermarkKind::Integer) return std::nullopt;
  return PushedWatermark{std::move(typed->column), std::move(typed->value)};
}

std::optional<TypedWatermark> pushed_typed_watermark(const NativeCall& call) {
  const Json& s = call.settings.get();
  auto pushdown = s.find("watermark_pushdown");
  if (pushdown == s.end() || !pushdown->is_object()) return std::nullopt;
  auto column = json_get_string(*pushdown, "column");
  auto node = json_get_string(*pushdown, "state_node");
  if (!column || !node) return std::nullopt;
  const std::optional<std::string> pipeline =
      call.pipeline_name ? *call.pipeline_name : std::optional<std::string>();
  auto saved = read_saved_watermark(connector_state_path(pipeline, *node), pipeline, *node);
  if (!saved || !*saved) return std::nullopt;
  const SavedWatermark& mark = (*saved)->mark;
  // A mark of another column is not pushed: the incremental stage stops the run over it.
  if (mark.column && !iequals_ascii(*mark.column, *column)) return std::nullopt;
  const std::optional<WatermarkKind> kind = kind_of(mark.type);
  if (!kind) return std::nullopt;
  if (*kind == WatermarkKind::Integer && !plain_integer(mark.value)) return std::nullopt;
  if (*kind == WatermarkKind::Number && !plain_number(mark.value)) return std::nullopt;
  return TypedWatermark{*column, *kind, mark.value};
}

}  // namespace sorbel
