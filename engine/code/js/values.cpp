#include "engine/code/js/values.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/code/code_rows_landing.h"

namespace sorbel {

namespace {

constexpr std::int64_t kSmallMin = -(std::int64_t{1} << 31);
constexpr std::int64_t kSmallMax = (std::int64_t{1} << 31) - 1;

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
    case Json::value_t::number_float: {
      // JSON has no number for NaN and the infinities: they cross as marked texts too.
      const double d = value.get<double>();
      if (std::isnan(d)) value = std::string(kBigIntMarker) + "NaN";
      else if (std::isinf(d)) value = std::string(kBigIntMarker) + (d < 0 ? "-Infinity" : "Infinity");
      return;
    }
    case Json::value_t::binary: {
      // An exact number: an integer is a BigInt; a number with a fraction no double holds is the
      // text of its digits, which lands back as the number where its column was one.
      const std::string_view text = exact_json_number_text(value);
      if (text.empty()) return;
      const bool integer = text.find_first_of(".eE") == std::string_view::npos;
      value = integer ? std::string(kBigIntMarker) + std::string(text) : std::string(text);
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

void revive_big_integers(Json& value) { revive_marked_numbers(value, kBigIntMarker); }

}  // namespace sorbel
