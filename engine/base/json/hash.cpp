/*
 * Turns a JSON value into one fixed byte string and hashes it. canonical_json_hash walks the value
 * recursively and appends tags and contents to a single output string, with object members sorted
 * by key. It takes the text of floating-point numbers from canonical_double_text, and
 * sha256_hex_of_json hashes the finished bytes. Any change to these bytes makes previously stored
 * keys stop matching.
 */
#include "engine/base/json/hash.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/sha256.h"

namespace sorbel {

// Shifting instead of copying memory keeps the byte order independent of the machine: 258 gives 02
// 01 and then six zero bytes.
void sha256_update_u64(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

std::string canonical_double_text(double value) {
  // -0.0 compares equal to 0, so only the sign bit tells the two zeros apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string sign = value < 0 ? "-" : "";
  double mag = std::fabs(value);
  // Shortest round-trip digits in scientific form: "d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The exponent text has a sign and may have a leading zero, both of which atoi accepts: "+02"
  // gives 2 and "-07" gives -7.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  std::string out = sign;
  // exp is the power of ten of the first digit: 1.5e-7 has the digits "15" and exp -7, so it takes
  // this branch.
  if (exp < -5 || exp > 15) {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
  } else if (exp >= n - 1) {
    // 100 has the digits "1" and exp 2, so two zeros are added to give "100.0".
    out += digits + std::string(static_cast<std::size_t>(exp - n + 1), '0') + ".0";
  } else if (exp < 0) {
    // 0.001 has exp -3, so two zeros go between the point and the digit.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // 12.34 has the digits "1234" and exp 1, so the point goes after the second digit.
    out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
  }
  return out;
}

void canonical_json_hash(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += 'n'; break;
    case Json::value_t::boolean:
      out += 'b';
      out.push_back(v.get<bool>() ? '\x01' : '\x00');
      break;
    // Both integer types share one tag and decimal form, so 5 gives "#5" whichever of them holds
    // it.
    case Json::value_t::number_unsigned: out += '#' + std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: out += '#' + std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_float: out += '#' + canonical_double_text(v.get<double>()); break;
    case Json::value_t::binary:
      // An exact number is a number with its text; no other byte string is held by the engine.
      if (is_exact_json_number(v)) {
        out += '#';
        out += exact_json_number_text(v);
      }
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      out += 's';
      // Without the length, ["asb"] and ["a","b"] would both come out as [sasb].
      sha256_update_u64(out, s.size());
      out += s;
      break;
    }
    case Json::value_t::array:
      out += '[';
      for (const auto& e : v) canonical_json_hash(out, e);
      out += ']';
      break;
    case Json::value_t::object: {
      // Sorting views and pointers into `v` leaves the values in place and makes the result
      // independent of the object's own iteration order.
      std::vector<std::pair<std::string_view, const Json*>> members;
      for (const auto& [k, val] : v.items()) members.emplace_back(k, &val);
      // std::string_view compares through char_traits<char>, which orders bytes as unsigned.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (const auto& [k, val] : members) {
        sha256_update_u64(out, k.size());
        out += k;
        canonical_json_hash(out, *val);
      }
      out += '}';
      break;
    }
    default: {
      // Binary and discarded values never come out of a parse; hash their text as a string.
      std::string text = v.dump();
      out += 's';
      sha256_update_u64(out, text.size());
      out += text;
      break;
    }
  }
}

std::string canonical_json_bytes(const Json& value) {
  std::string out;
  canonical_json_hash(out, value);
  return out;
}

std::string sha256_hex_of_json(const Json& value) { return sha256_hex(canonical_json_bytes(value)); }

}  // namespace sorbel
