#include "engine/code/jq/filter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/base/bridge_module.h"
#include "engine/code/jq/filter_text.h"
#include "engine/code/jq/jq_bridge/jq_bridge.h"

namespace sorbel {

namespace {

// Definitions put ahead of every filter. The jq library lacks pick, trim, ltrim, rtrim,
// toboolean, abs and the @urid and @htmld formats; it has input, inputs, $ENV, @csv and @tsv,
// which a row step does not offer. A format "@x" is a call of format("x"), so the two missing
// formats are an override of format/1. input and inputs refer to a variable nobody binds: jq
// keeps a definition only when the filter calls it, so only a filter that uses them fails to
// compile. env is an empty object: a filter's author and the values a run hands it are not
// to read the environment of the process the filter runs in (the helper's is empty anyway, and
// $ENV is refused). stderr writes nothing (the library would write to the runner's standard
// error). The library takes error(null) for
// the end of the outputs, so a filter that raised null would count as a success; it raises a
// text instead.
constexpr std::string_view kPrelude = R"jq(def pick(pathexps): . as $top | reduce path(pathexps) as $p (null; setpath($p; $top | getpath($p)));
def __sorbel_ws: . == 32 or (. >= 9 and . <= 13);
def ltrim: if type == "string" then explode | ((first(range(length) as $i | if (.[$i] | __sorbel_ws) then empty else $i end)) // length) as $i | .[$i:] | implode else error("trim input must be a string") end;
def rtrim: if type == "string" then explode | ([range(length) as $i | if (.[$i] | __sorbel_ws) then empty else $i end] | last) as $j | (if $j == null then [] else .[:$j + 1] end) | implode else error("trim input must be a string") end;
def trim: ltrim | rtrim;
def toboolean: if type == "boolean" then . elif . == "true" then true elif . == "false" then false else error("\(tojson) cannot be parsed as a boolean") end;
def abs: if type == "number" then (if . < 0 then 0 - . else . end) else error("\(type) (\(tojson)) has no absolute value") end;
def __sorbel_hex: if . >= 48 and . <= 57 then . - 48 elif . >= 65 and . <= 70 then . - 55 elif . >= 97 and . <= 102 then . - 87 else null end;
def __sorbel_utf8: reduce .[] as $x ({o: [], cp: 0, need: 0, min: 0};
    if .need > 0 then
      (if $x >= 128 and $x < 192 then .cp = .cp * 64 + $x - 128 | .need -= 1 else error("bad") end)
      | if .need == 0 then (if .cp < .min or (.cp >= 55296 and .cp <= 57343) or .cp > 1114111 then error("bad") else .o += [.cp] end) else . end
    elif $x < 128 then .o += [$x]
    elif $x >= 194 and $x < 224 then .cp = $x - 192 | .need = 1 | .min = 128
    elif $x >= 224 and $x < 240 then .cp = $x - 224 | .need = 2 | .min = 2048
    elif $x >= 240 and $x < 245 then .cp = $x - 240 | .need = 3 | .min = 65536
    else error("bad") end)
  | if .need > 0 then error("bad") else .o end;
def __sorbel_urid: . as $s | if type != "string" then error("\(type) (\(tojson)) cannot be uri-decoded") else
  explode as $c | ($c | length) as $n |
  try (reduce range(0; $n) as $i ({o: [], b: [], k: 0};
    if .k > 0 then .k -= 1
    elif $c[$i] == 37 and $i + 2 < $n and ($c[$i + 1] | __sorbel_hex) != null and ($c[$i + 2] | __sorbel_hex) != null
      then .b += [($c[$i + 1] | __sorbel_hex) * 16 + ($c[$i + 2] | __sorbel_hex)] | .k = 2
    else .o += (.b | __sorbel_utf8) | .b = [] | .o += [$c[$i]] end)
    | .o + (.b | __sorbel_utf8) | implode)
  catch error("\($s | tojson) is not a valid uri encoding") end;
def __sorbel_htmld: if type != "string" then error("\(type) (\(tojson)) cannot be html-decoded") else
  gsub("&(?<e>#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|lt|gt|amp|quot|apos);";
    if .e == "lt" then "<" elif .e == "gt" then ">" elif .e == "amp" then "&" elif .e == "quot" then "\"" elif .e == "apos" then "'"
    else (.e[1:] | if startswith("x") or startswith("X") then (.[1:] | explode | reduce .[] as $d (0; . * 16 + ($d | __sorbel_hex))) else tonumber end)
      | if . == 0 or (. >= 55296 and . <= 57343) or . > 1114111 then 65533 else . end | [.] | implode end) end;
def __sorbel_format(f): format(f);
def format(f): if f == "urid" then __sorbel_urid elif f == "htmld" then __sorbel_htmld
  elif f == "csv" or f == "tsv" then error("@\(f) is not offered") else __sorbel_format(f) end;
def stderr: .;
def __sorbel_raise: error;
def error: if . == null then "null (null) not a string" | __sorbel_raise else __sorbel_raise end;
def error(msg): msg | error;
def input: $__sorbel_input_is_not_offered;
def inputs: $__sorbel_inputs_is_not_offered;
def env: {};
)jq";

// The jq library, or why its bridge cannot be loaded.
std::expected<const JqBridge*, std::string> jq_library() {
  auto bridge = bridge_table<JqBridge>("jq");
  if (!bridge) return std::unexpected(bridge.error().message());
  return *bridge;
}

// The first integer of `value` that jq, holding numbers as doubles, would give back with other
// digits; none when every integer survives. Error: the jq bridge's.
std::expected<std::optional<std::string>, std::string> integer_jq_would_change(const Json& value) {
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  if (value.is_number_unsigned() || value.is_number_integer()) {
    const bool negative = value.is_number_integer() && value.get<std::int64_t>() < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value.get<std::int64_t>())
                                             : value.get<std::uint64_t>();
    if (magnitude <= kExact) return std::nullopt;
    const std::string digits = value.dump();
    const double d = negative ? static_cast<double>(value.get<std::int64_t>()) : static_cast<double>(magnitude);
    auto jq = jq_library();
    if (!jq) return std::unexpected(std::move(jq.error()));
    if ((*jq)->number_text(d) != digits) return digits;
    return std::nullopt;
  }
  if (value.is_array() || value.is_object())
    for (const Json& item : value) {
      auto changed = integer_jq_would_change(item);
      if (!changed || *changed) return changed;
    }
  return std::nullopt;
}

// A JSON number's value as sign, significant digits and the power of ten of the first digit,
// so that two spellings of one value ("1.50", "15e-1") compare equal.
struct JqDecimalValue {
  bool negative = false;
  std::string digits;
  long exponent = 0;
  bool operator==(const JqDecimalValue&) const = default;
};

JqDecimalValue jq_decimal_value(std::string_view token) {
  JqDecimalValue v;
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') {
    v.negative = true;
    ++i;
  }
  long point = -1, count = 0;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    if (token[i] == '.') {
      point = count;
      continue;
    }
    v.digits += token[i];
    ++count;
  }
  if (point < 0) point = count;
  long exponent = 0;
  if (i < token.size()) exponent = std::strtol(std::string(token.substr(i + 1)).c_str(), nullptr, 10);
  const std::size_t first = v.digits.find_first_not_of('0');
  if (first == std::string::npos) return JqDecimalValue{};  // zero, of either sign
  v.digits.erase(0, first);
  v.digits.erase(v.digits.find_last_not_of('0') + 1);
  v.exponent = point - static_cast<long>(first) + exponent;
  return v;
}

// The first number in the JSON text `text` that jq, holding numbers as doubles, would give back
// changed: an integer written otherwise, any other number with another value. Only numbers with
// an exponent or 16 digits or more are asked (every number of at most 15 significant digits
// survives a double); none when all survive. Error: the jq bridge's.
std::expected<std::optional<std::string>, std::string> number_jq_would_change(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const std::size_t start = i;
    std::size_t digits = 0;
    bool exponent = false;
    for (; i < text.size(); ++i) {
      const char d = text[i];
      if (d >= '0' && d <= '9') {
        if (!exponent) ++digits;
      } else if (d == 'e' || d == 'E') {
        exponent = true;
      } else if (d != '.' && d != '-' && d != '+') {
        break;
      }
    }
    const std::string_view token = text.substr(start, i - start);
    --i;
    if (digits < 16 && !exponent) continue;
    const double d = std::strtod(std::string(token).c_str(), nullptr);
    auto jq = jq_library();
    if (!jq) return std::unexpected(std::move(jq.error()));
    const std::string back = (*jq)->number_text(d);
    // An integer must come back as written, as the integer it is; another number with its value.
    const bool integer = token.find_first_of(".eE") == std::string_view::npos;
    if (integer ? back != token : jq_decimal_value(back) != jq_decimal_value(token)) return std::string(token);
  }
  return std::nullopt;
}

std::string jq_number_change_text(std::string_view token) {
  if (token.find_first_of(".eE") == std::string_view::npos)
    return fmt::format("the integer {} is beyond 2^53 and jq, which holds numbers as doubles, would change it", token);
  return fmt::format("the number {} has more digits than jq, which holds numbers as doubles, keeps", token);
}

// The JSON text a placeholder's variable holds: the value as a JSON string, or, for a
// placeholder in code, the JSON value its text is when it is one whole (jq would read "5",
// "true" or "[1,2]" there as before). Such a value must keep its digits in jq's doubles.
Result<std::string> jq_variable_json(const JqPlaceholderUse& use, const std::string& value) {
  if (!use.as_text && Json::accept(value)) {
    auto changed = number_jq_would_change(value);
    if (!changed) return std::unexpected(EngineError::other(std::move(changed.error())));
    if (*changed)
      return config_error(fmt::format(
          "xf.jq: the value given for ${{{0}}} is a number with more digits than jq, which holds numbers as doubles, "
          "keeps; quote the placeholder (\"${{{0}}}\") to take it as text",
          use.name));
    return value;
  }
  return Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct JqFilter::Impl {
  const JqBridge* bridge = nullptr;
  void* jq = nullptr;
  std::size_t max_row_output_bytes = 0;
  ~Impl() {
    if (jq) bridge->destroy(jq);
  }
};

JqFilter::JqFilter() : impl_(std::make_unique<Impl>()) {}
JqFilter::JqFilter(JqFilter&&) noexcept = default;
JqFilter& JqFilter::operator=(JqFilter&&) noexcept = default;
JqFilter::~JqFilter() = default;

Result<JqFilter> JqFilter::compile(const std::string& filter, std::size_t max_row_output_bytes) {
  return compile(filter, JqPlaceholderValues{}, max_row_output_bytes);
}

Result<JqFilter> JqFilter::compile(const std::string& filter, const JqPlaceholderValues& values,
                                   std::size_t max_row_output_bytes) {
  auto compile_failed = [&](std::size_t reports) {
    return config_error(fmt::format("xf.jq: could not compile filter `{}`: {}", filter, reports));
  };
  const JqPlaceholderText text =
      jq_placeholder_text(filter, [&](std::string_view name) { return values.contains(std::string(name)); });
  if ((text.reserved && !text.uses.empty()) || jq_uses_refused_builtin(text.program)) return compile_failed(1);
  std::vector<std::pair<std::string, std::string>> variables;
  for (const JqPlaceholderUse& use : text.uses) {
    TRY_ASSIGN(std::string json, jq_variable_json(use, values.at(use.name)));
    variables.emplace_back(use.variable, std::move(json));
  }
  TRY_ASSIGN(const JqBridge* bridge, bridge_table<JqBridge>("jq"));
  JqFilter f;
  f.impl_->bridge = bridge;
  f.impl_->max_row_output_bytes = max_row_output_bytes;
  f.impl_->jq = bridge->create();
  if (!f.impl_->jq) return query_error("xf.jq: the jq library could not start");
  const std::string program = fmt::format("{}{}", kPrelude, text.program);
  std::vector<std::string> reports;
  if (bridge->compile(f.impl_->jq, program, variables, reports)) return f;
  // The library ends with a count of its own ("jq: 1 compile error"); the reports before it are
  // the errors. An unbound name is a compile error, everything else (syntax, imports) a parse
  // error.
  if (!reports.empty() && reports.back().starts_with("jq: ") && reports.back().find(" compile error") != std::string::npos)
    reports.pop_back();
  const std::size_t count = std::max<std::size_t>(reports.size(), 1);
  for (const std::string& r : reports)
    if (r.find(" is not defined") != std::string::npos) return compile_failed(count);
  return config_error(fmt::format("xf.jq: could not parse filter `{}`: {}", filter, count));
}

namespace {

// jq renders valid JSON; a text nlohmann cannot read still lands, as null.
Json jq_parsed_result(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : std::move(parsed);
}

std::expected<std::string, std::string> jq_value_input(const Json& value) {
  auto changed = integer_jq_would_change(value);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) return std::unexpected(jq_number_change_text(**changed));
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void append_jq_frame(std::string& out, std::string_view bytes) {
  out += fmt::format("{}\n", bytes.size());
  out.append(bytes);
}

std::expected<std::string, std::string> jq_column_input(const Json& value) {
  if (!value.is_string()) return jq_value_input(value);
  const std::string& text = value.get_ref<const std::string&>();
  // jq's own parser would take "01", "+1" and "nan" for numbers, so only strict JSON is read
  // as JSON, and then as it is written: a number nlohmann read would already be a double.
  if (!Json::accept(text)) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto changed = number_jq_would_change(text);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) return std::unexpected(jq_number_change_text(**changed));
  return text;
}

std::expected<std::string, std::string> jq_column_text_input(std::string_view text) {
  // A value's compact JSON is strict JSON, so it is taken as itself, as a string holding it is.
  if (!Json::accept(text)) return jq_column_input(Json(std::string(text)));
  auto changed = number_jq_would_change(text);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) return std::unexpected(jq_number_change_text(**changed));
  return std::string(text);
}

std::expected<std::string, std::string> JqFilter::run_text(std::string_view input, const std::atomic<bool>* cancel) {
  return impl_->bridge->run(impl_->jq, input, impl_->max_row_output_bytes, sizeof(Json), cancel);
}

std::expected<Json, std::string> JqFilter::run(const Json& input, const std::atomic<bool>* cancel) {
  auto text = jq_value_input(input);
  if (!text) return std::unexpected(std::move(text.error()));
  auto result = run_text(*text, cancel);
  if (!result) return std::unexpected(std::move(result.error()));
  return jq_parsed_result(*result);
}

std::expected<Json, std::string> JqFilter::run_on_column(const Json& value, const std::atomic<bool>* cancel) {
  auto text = jq_column_input(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto result = run_text(*text, cancel);
  if (!result) return std::unexpected(std::move(result.error()));
  return jq_parsed_result(*result);
}

}  // namespace sorbel
