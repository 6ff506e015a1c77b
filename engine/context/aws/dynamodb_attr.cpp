#include "engine/context/aws/dynamodb_attr.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace sorbel {

namespace {

// The number a DynamoDB "N" text stands for. strtod rather than from_chars: from_chars refuses
// the "inf"/"nan" spellings and reports an overflow without a value, and both must read as
// non-finite numbers (null) rather than stay texts.
Json dynamodb_number(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t integer = 0;
  const bool signed_twice = digits.size() < text.size() && !digits.empty() && digits.front() == '-';
  if (!digits.empty() && digits.front() != '+' && !signed_twice) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return Json(integer);
  }
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return Json(text);
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Json(text);
  // Hexadecimal floats are strtod's own extension, not a DynamoDB number.
  if (text.find_first_of("xX") != std::string::npos) return Json(text);
  if (!std::isfinite(number) || (errno == ERANGE && std::fabs(number) > 1.0)) return Json(nullptr);
  return Json(number);
}

}  // namespace

Json dynamodb_attr_to_json(const Json& value) {
  if (!value.is_object() || value.size() != 1) return value;
  const auto first = value.begin();
  const std::string& tag = first.key();
  const Json& inner = first.value();
  if (tag == "S") return inner;
  if (tag == "N") return inner.is_string() ? dynamodb_number(inner.get<std::string>()) : inner;
  if (tag == "BOOL") return inner;
  if (tag == "NULL") return Json(nullptr);
  if (tag == "L") {
    if (!inner.is_array()) return inner;
    Json out = Json::array();
    for (const Json& element : inner) out.push_back(dynamodb_attr_to_json(element));
    return out;
  }
  if (tag == "M") {
    if (!inner.is_object()) return inner;
    Json out = Json::object();
    for (const auto& [key, element] : inner.items()) out[key] = dynamodb_attr_to_json(element);
    return out;
  }
  if (tag == "SS") return inner;
  if (tag == "NS") {
    if (!inner.is_array()) return inner;
    Json out = Json::array();
    for (const Json& element : inner)
      out.push_back(element.is_string() ? dynamodb_number(element.get<std::string>()) : element);
    return out;
  }
  return value;
}

}  // namespace sorbel
