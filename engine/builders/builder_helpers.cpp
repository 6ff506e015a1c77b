#include "engine/builders/builder_helpers.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/base/sql_text.h"

namespace sorbel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The grammar of a finite 64-bit float as text: sign, digits with an optional fraction (at
// least one digit on either side of the point), an optional exponent. The words inf, infinity
// and nan parse as floats too, but unquoted in SQL they would read as column names, so they are
// not number text here.
bool is_float_text(std::string_view s) {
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

}  // namespace

std::optional<std::string> lookup_input_relation(const NodeInputs& inputs) {
  for (const auto& [port, relations] : inputs) {
    if (port.starts_with("lookup") && !relations.empty()) return relations.front();
  }
  return std::nullopt;
}

std::string missing_input_error(std::string_view component_id) {
  return fmt::format("{} is missing its input connection", component_id);
}

std::vector<std::string> prop_string_list(const Json& props, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = builders::prop_value(props, key);
  if (v == nullptr) return out;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t comma = s.find(',', start);
      if (comma == std::string::npos) comma = s.size();
      std::string_view piece = builders::trim_unicode(std::string_view(s).substr(start, comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = comma + 1;
    }
  } else if (v->is_array()) {
    for (const auto& item : *v) {
      if (!item.is_string()) continue;
      const auto& s = item.get_ref<const std::string&>();
      if (!builders::trim_unicode(s).empty()) out.push_back(s);
    }
  }
  return out;
}

std::optional<std::string> prop_number_text(const Json& props, std::string_view key) {
  const Json* v = builders::prop_value(props, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_float() && !std::isfinite(v->get<double>())) return std::nullopt;
  if (v->is_number()) return v->dump();
  if (v->is_string()) {
    std::string_view t = builders::trim_unicode(v->get_ref<const std::string&>());
    if (is_float_text(t)) return std::string(t);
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

std::expected<std::string, std::string> required_column_prop(const Json& props) {
  auto column = json_get_string(props, "column");
  if (!column || column->empty()) return std::unexpected(std::string("This transform needs a column"));
  return *column;
}

std::string select_with_added_column(std::string_view input_relation, std::string_view column,
                                     std::string_view expression,
                                     const std::optional<std::string>& output_column) {
  if (output_column) {
    std::string_view out = builders::trim_unicode(*output_column);
    if (!out.empty()) {
      return fmt::format("SELECT *, {} AS {} FROM {}", expression, quote_ident(out),
                         quote_ident(input_relation));
    }
  }
  return fmt::format("SELECT * REPLACE ({} AS {}) FROM {}", expression, quote_ident(column),
                     quote_ident(input_relation));
}

std::string materialization_kind(const ConsumerCounts& counts, bool views_forced,
                                 std::string_view relation) {
  auto it = counts.find(std::string(relation));
  if (it != counts.end() && it->second >= 2 && !views_forced) return "TABLE";
  return "VIEW";
}

bool stays_view(bool dynamic_columns, bool has_setup, bool must_be_table, bool views_requested,
                std::uint64_t consumer_count) {
  if (dynamic_columns || has_setup || must_be_table) return false;
  return consumer_count < 2 || views_requested;
}

namespace builders {

const Json* prop_value(const Json& props, std::string_view key) {
  if (!props.is_object()) return nullptr;
  auto it = props.find(key);
  return it == props.end() ? nullptr : &*it;
}

std::optional<std::string> main_input_relation(const NodeInputs& inputs) {
  auto it = inputs.find("main");
  if (it == inputs.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> main_input_relations(const NodeInputs& inputs) {
  std::vector<std::string> out;
  for (const auto& [port, relations] : inputs) {
    if (port == "main" || port.starts_with("main_"))
      out.insert(out.end(), relations.begin(), relations.end());
  }
  return out;
}

std::optional<std::vector<std::string>> prop_string_array(const Json& props, std::string_view key) {
  const Json* v = prop_value(props, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::optional<std::uint64_t> value_as_u64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto i = value->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  return std::nullopt;  // fractions (2.0 included), strings and other types
}

std::uint64_t prop_u64(const Json& props, std::string_view key) {
  const Json* v = prop_value(props, key);
  if (auto n = value_as_u64(v)) return *n;
  if (v != nullptr && v->is_string()) {
    std::string_view t = trim_unicode(v->get_ref<const std::string&>());
    std::uint64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return out;
  }
  return 0;
}

bool prop_bool(const Json& props, std::string_view key, bool fallback) {
  const Json* v = prop_value(props, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

std::vector<std::pair<std::string, std::string>> prop_key_value_pairs(const Json& props,
                                                                      std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* v = prop_value(props, key);
  if (v == nullptr) return out;
  auto text_of = [](const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
  };
  if (v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.key().empty()) continue;
      out.emplace_back(it.key(), text_of(it.value()));
    }
  } else if (v->is_array()) {
    for (const auto& item : *v) {
      if (!item.is_object()) continue;
      auto k = item.find("key");
      if (k == item.end() || !k->is_string() || k->get_ref<const std::string&>().empty()) continue;
      auto val = item.find("value");
      out.emplace_back(k->get<std::string>(), val == item.end() ? std::string() : text_of(*val));
    }
  }
  return out;
}

bool is_finite_number_text(std::string_view text) { return is_float_text(text); }

std::string join_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quote_ident(n);
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_decode(text, i);
    if (!is_unicode_space(c.cp)) {
      if (begin == text.size()) begin = i;
      end = i + c.len;
    }
    i += c.len;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

}  // namespace builders
}  // namespace sorbel
