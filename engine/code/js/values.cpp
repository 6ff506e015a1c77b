#include "engine/code/js/values.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace sorbel {

namespace {

constexpr std::int64_t kSmallMin = -(std::int64_t{1} << 31);
constexpr std::int64_t kSmallMax = (std::int64_t{1} << 31) - 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar, nothing around it.
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (is_digit(s[i])) {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i == s.size();
}

}  // namespace

namespace {

void mark_in_place(Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: {
      std::uint64_t n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(kSmallMax)) return;
      value = std::string(kBigIntMarker) + std::to_string(n);
      return;
    }
    case Json::value_t::number_integer: {
      std::int64_t n = value.get<std::int64_t>();
      if (n >= kSmallMin && n <= kSmallMax) return;
      value = std::string(kBigIntMarker) + std::to_string(n);
      return;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (Json& item : value) mark_in_place(item);
      return;
    default:
      return;
  }
}

}  // namespace

Json mark_big_integers(const Json& value) {
  Json out = value;
  mark_in_place(out);
  return out;
}

void revive_big_integers(Json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (!text.starts_with(kBigIntMarker)) return;
      std::string_view rest = std::string_view(text).substr(kBigIntMarker.size());
      if (!is_json_number(rest)) return;
      Json number = Json::parse(rest, nullptr, false);
      if (number.is_discarded() || !number.is_number()) return;
      if (number.is_number_float() && !std::isfinite(number.get<double>())) return;
      value = std::move(number);
      return;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (Json& item : value) revive_big_integers(item);
      return;
    default:
      return;
  }
}

}  // namespace sorbel
