#include "engine/doc/node_props.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

namespace {

using Trim = std::string_view (*)(std::string_view);

// A decimal number that fills the trimmed text; none on overflow.
template <class Int>
std::optional<Int> parse_int(std::string_view text, Trim trim) {
  text = trim(text);
  Int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> u64_lenient(const Json& props, std::string_view key, Trim trim) {
  const Json* v = find_prop(props, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return parse_int<std::uint64_t>(v->get_ref<const std::string&>(), trim);
  return value_as_u64(v);
}

std::optional<std::string> trimmed_text(const Json& props, std::string_view key, Trim trim) {
  auto text = json_get_string(props, key);
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> string_list(const Json& props, std::string_view key, Trim trim) {
  std::vector<std::string> out;
  const Json* v = find_prop(props, key);
  if (!v) return out;
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t comma = s.find(',', start);
      if (comma == std::string_view::npos) comma = s.size();
      std::string_view piece = trim(s.substr(start, comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = comma + 1;
    }
  } else if (v->is_array()) {
    for (const Json& e : *v)
      if (e.is_string() && !trim(e.get_ref<const std::string&>()).empty())
        out.push_back(e.get<std::string>());
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value text of a key-value pair: a string as written, anything else as compact JSON.
std::string pair_value_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

const Json& node_props(const PipelineNode& node) {
  static const Json kNull;
  return node.data.properties ? node.data.properties->get() : kNull;
}

std::string component_of(const PipelineNode& node) {
  return node.data.componentId.value_or(std::string());
}

const Json* find_prop(const Json& props, std::string_view key) {
  if (!props.is_object()) return nullptr;
  auto it = props.find(key);
  return it == props.end() ? nullptr : &*it;
}

std::optional<std::string> prop_non_empty_text(const Json& props, std::string_view key) {
  auto t = json_get_string(props, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::string prop_non_empty_text_or(const Json& props, std::string_view key, std::string_view fallback) {
  auto s = prop_non_empty_text(props, key);
  return s ? *s : std::string(fallback);
}

std::optional<std::string> prop_non_blank_text(const Json& props, std::string_view key) {
  auto t = json_get_string(props, key);
  if (!t || trim_view(*t).empty()) return std::nullopt;
  return t;
}

std::expected<std::string, std::string> require_text_prop(const Json& props, std::string_view word,
                                                          std::string_view key) {
  auto text = prop_non_blank_text(props, key);
  if (!text) return std::unexpected(fmt::format("{}: {} required", word, key));
  return *text;
}

std::optional<std::string> prop_trimmed_text(const Json& props, std::string_view key) {
  return trimmed_text(props, key, trim_view);
}

std::optional<std::string> prop_unicode_trimmed_text(const Json& props, std::string_view key) {
  return trimmed_text(props, key, trim_unicode);
}

std::optional<std::string> prop_scalar_trimmed_text(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return prop_trimmed_text(props, key);
  if (v->is_number()) return v->dump();  // never blank, never padded
  return std::nullopt;
}

std::optional<std::uint64_t> value_as_u64(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> value_as_i64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> prop_u64_lenient(const Json& props, std::string_view key) {
  return u64_lenient(props, key, trim_view);
}

std::optional<std::int64_t> prop_i64_lenient(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_string()) return parse_int<std::int64_t>(v->get_ref<const std::string&>(), trim_view);
  return std::nullopt;
}

std::uint64_t prop_u64_or_zero(const Json& props, std::string_view key) {
  return prop_u64_lenient(props, key).value_or(0);
}

std::uint64_t prop_unicode_u64_or_zero(const Json& props, std::string_view key) {
  return u64_lenient(props, key, trim_unicode).value_or(0);
}

std::optional<std::uint16_t> prop_port(const Json& props, std::string_view key) {
  auto n = prop_u64_lenient(props, key);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<double> prop_f64_lenient(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return std::nullopt;
  std::string_view t = trim_view(v->get_ref<const std::string&>());
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

std::optional<std::string> prop_number_text(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_float() && !std::isfinite(v->get<double>())) return std::nullopt;
  if (v->is_number()) return v->dump();
  if (v->is_string()) {
    std::string_view t = trim_unicode(v->get_ref<const std::string&>());
    if (is_finite_number_text(t)) return std::string(t);
  }
  return std::nullopt;
}

// The words inf, infinity and nan parse as floats too, but unquoted in SQL they would read as
// column names, so they are not number text here.
bool is_finite_number_text(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool prop_bool(const Json& props, std::string_view key, bool fallback) {
  const Json* v = find_prop(props, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

bool prop_loose_true(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && iequals_ascii(v->get_ref<const std::string&>(), "true");
}

std::optional<std::vector<std::string>> prop_string_array(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> prop_string_list(const Json& props, std::string_view key) {
  return string_list(props, key, trim_view);
}

std::optional<std::vector<std::string>> prop_list_forms(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (!v || !(v->is_array() || v->is_string())) return std::nullopt;
  if (v->is_string() && trim_view(v->get_ref<const std::string&>()).empty()) return std::nullopt;
  return prop_string_list(props, key);
}

namespace {

// The member as a JSON value of the kind `is_kind` accepts: itself, or the value of the text
// holding one. None for absent, null and blank text.
std::expected<std::optional<Json>, std::string> json_forms(const Json& props, std::string_view key,
                                                           bool (*is_kind)(const Json&), std::string_view kind,
                                                           std::string_view none) {
  const Json* v = find_prop(props, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    if (trim_unicode(text).empty()) return std::nullopt;
    auto read = parse_json_text_exact(text);
    if (!read || !is_kind(*read))
      return std::unexpected(fmt::format("{}: the text is not {} ({})", key, kind,
                                         read ? std::string(none) : read.error()));
    return std::optional<Json>(std::move(*read));
  }
  if (!is_kind(*v)) return std::unexpected(fmt::format("{}: expected {}", key, kind));
  return std::optional<Json>(*v);
}

bool is_json_array(const Json& v) { return v.is_array(); }
bool is_json_object(const Json& v) { return v.is_object(); }

}  // namespace

std::string list_entry_error(std::string_view key, std::size_t index, std::string_view what) {
  return fmt::format("{}: entry {} {}", key, index + 1, what);
}

std::expected<std::optional<std::vector<Json>>, std::string> prop_json_list_forms(const Json& props,
                                                                                 std::string_view key) {
  auto list = json_forms(props, key, is_json_array, "a JSON array", "it holds no array");
  if (!list) return std::unexpected(std::move(list.error()));
  if (!*list) return std::nullopt;
  std::vector<Json> out;
  out.reserve((*list)->size());
  for (Json& e : **list) out.push_back(std::move(e));
  return out;
}

std::expected<std::optional<std::vector<Json>>, std::string> prop_record_list_forms(const Json& props,
                                                                                   std::string_view key) {
  auto list = json_forms(props, key, is_json_array, "a JSON array of objects", "it holds no array");
  if (!list) return std::unexpected(std::move(list.error()));
  if (!*list) return std::nullopt;
  std::vector<Json> out;
  out.reserve((*list)->size());
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    Json& e = (**list)[i];
    if (!e.is_object())
      return std::unexpected(list_entry_error(key, i, "is not an object"));
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::optional<Json>, std::string> prop_record_forms(const Json& props, std::string_view key) {
  return json_forms(props, key, is_json_object, "a JSON object", "it holds no object");
}

std::vector<std::string> prop_unicode_string_list(const Json& props, std::string_view key) {
  return string_list(props, key, trim_unicode);
}

std::vector<std::string> prop_text_list(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (v && v->is_array()) {
    std::vector<std::string> out;
    for (const Json& e : *v) {
      if (!e.is_string()) continue;
      std::string_view t = trim_view(e.get_ref<const std::string&>());
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  return prop_string_list(props, key);
}

std::vector<std::pair<std::string, std::string>> prop_key_value_pairs(const Json& props,
                                                                      std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* v = find_prop(props, key);
  if (!v) return out;
  if (v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it)
      if (!it.key().empty()) out.emplace_back(it.key(), pair_value_text(it.value()));
  } else if (v->is_array()) {
    for (const Json& e : *v) {
      if (!e.is_object()) continue;
      auto k = e.find("key");
      if (k == e.end() || !k->is_string() || k->get_ref<const std::string&>().empty()) continue;
      auto val = e.find("value");
      out.emplace_back(k->get<std::string>(), val == e.end() ? std::string() : pair_value_text(*val));
    }
  }
  return out;
}

std::vector<std::string> contracts_list(const Json* props, std::string_view key) {
  std::vector<std::string> out;
  if (!props) return out;
  const Json* contracts = find_prop(*props, "contracts");
  if (!contracts) return out;
  const Json* list = find_prop(*contracts, key);
  if (!list || !list->is_array()) return out;
  for (const Json& e : *list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string_view> contract_keys() { return {"requireColumns", "pii", "allowPii"}; }

namespace {
constexpr std::array<std::string_view, 7> kMaterializeWords{"auto",   "view",   "table",     "memory",
                                                            "disk",   "duckdb", "duckdbfile"};
}  // namespace

std::vector<std::string_view> materialize_words() {
  return {kMaterializeWords.begin(), kMaterializeWords.end()};
}

bool materialize_makes_table(std::string_view word) {
  return word != "auto" && word != "view" &&
         std::find(kMaterializeWords.begin(), kMaterializeWords.end(), word) != kMaterializeWords.end();
}

}  // namespace sorbel
