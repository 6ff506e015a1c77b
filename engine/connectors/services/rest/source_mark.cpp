#include "engine/connectors/services/rest/source_mark.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/civil_date.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/json/pointer.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

constexpr std::string_view kIncrementalToken = "{incremental}";

std::optional<double> mark_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// An RFC 3339 instant: seconds since 1970 and the nanoseconds of the fraction (digits past the
// ninth are dropped).
std::optional<std::pair<std::int64_t, std::int64_t>> mark_instant(std::string_view t) {
  const auto year = fixed_digits_at(t, 0, 4), month = fixed_digits_at(t, 5, 2), day = fixed_digits_at(t, 8, 2);
  if (!year || !month || !day || t.size() < 19 || t[4] != '-' || t[7] != '-') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  const auto hour = fixed_digits_at(t, 11, 2), minute = fixed_digits_at(t, 14, 2), second = fixed_digits_at(t, 17, 2);
  if (!hour || !minute || !second || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t digits_start = at;
    std::int64_t scale = 100000000;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      nanos += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == digits_start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    const auto oh = fixed_digits_at(t, at + 1, 2), om = fixed_digits_at(t, at + 4, 2);
    if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (t[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) *
                                   86400 +
                               *hour * 3600 + *minute * 60 + *second - offset;
  return std::pair{seconds, nanos};
}

std::string mark_substituted(std::string_view text, std::string_view replacement) {
  std::string out(text);
  replace_all(out, kIncrementalToken, replacement);
  return out;
}

}  // namespace

std::string substitute_incremental(std::string_view text, std::string_view mark) {
  return mark_substituted(text, mark);
}

std::string substitute_incremental_encoded(std::string_view text, std::string_view mark) {
  return mark_substituted(text, percent_encode(mark));
}

bool watermark_is_greater(std::string_view candidate, std::string_view current) {
  const auto a = mark_number(candidate), b = mark_number(current);
  if (a && b) return *a > *b;
  const auto x = mark_instant(candidate), y = mark_instant(current);
  if (x && y) return *x > *y;
  return candidate > current;
}

void watermark_track_max(WatermarkMax& max, const std::optional<std::string>& field, const Json& row) {
  if (!field) return;
  const Json* value = nullptr;
  if (field->starts_with('/')) {
    value = json_pointer_find(row, *field);
  } else if (row.is_object()) {
    auto it = row.find(*field);
    if (it != row.end()) value = &*it;
  }
  watermark_offer_value(max, value);
}

void watermark_offer_value(WatermarkMax& max, const Json* value) {
  if (value == nullptr || value->is_null()) return;
  std::string text = json_cell_text(value);
  if (text.empty()) return;
  if (!max.highest || watermark_is_greater(text, *max.highest)) max.highest = std::move(text);
}

}  // namespace sorbel
