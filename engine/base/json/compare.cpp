/*
 * Compares two JSON trees recursively, passing the chosen number rule down unchanged to each
 * nested value. Numbers are dealt with before the type check, because nlohmann gives signed,
 * unsigned and floating numbers different types even when their values agree.
 */
#include "engine/base/json/compare.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"

namespace sorbel {

namespace {

// True for unsigned values too: nlohmann counts them as integers.
bool is_integer_value(const Json& v) { return v.is_number_integer(); }

bool numbers_equal(const Json& a, const Json& b, JsonNumberEquality numbers) {
  const bool ai = is_integer_value(a);
  const bool bi = is_integer_value(b);
  if (ai && bi) {
    // Signed against unsigned: equal only when both are the same non-negative value.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const std::int64_t sv = s.get<std::int64_t>();
    // The sign test must come before the cast, which would turn -1 into 18446744073709551615 and
    // make it equal to that unsigned value.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (ai != bi && numbers == JsonNumberEquality::KindAndValue) return false;
  return a.get<double>() == b.get<double>();
}

}  // namespace

bool json_values_equal(const Json& a, const Json& b, JsonNumberEquality numbers) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b, numbers);
  if (is_exact_json_number(a) && is_exact_json_number(b))
    return same_decimal_value(exact_json_number_text(a), exact_json_number_text(b));
  // An exact number against an ordinary one ends here as unequal, since the first is stored as a
  // binary value.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i], numbers)) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      // Equal sizes and unique member names make one direction enough: if each member of a is
      // found in b, b has no others.
      if (other == b.end() || !json_values_equal(*it, *other, numbers)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace sorbel
