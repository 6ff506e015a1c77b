// The placeholder grammar ("${name}", "${ENV:...}", "${VAULT:...}"), date tokens with
// offsets, and run parameter values (what `--param NAME=VALUE` hands the run). Properties
// checked besides "no crash":
// - matches are in order, do not overlap, lie inside the text, start with "${" and end at the
//   first "}", and their names are the trimmed text between the braces;
// - a rewrite that fills nothing gives the text back unchanged, and one that fills every match
//   changes exactly the matches;
// - a date token's text has its format's shape, at every time of the represented range;
// - checking parameter values is deterministic, a refusal has a non-empty text and leaves
//   the document unchanged.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/context/placeholders/context_vars.h"
#include "engine/context/placeholders/date_tokens.h"
#include "engine/context/placeholders/names.h"
#include "engine/context/run_params.h"
#include "engine/doc/pipeline_doc.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

constexpr std::array<std::string_view, 36> kPlaceholderTokens = {
    "${",        "}",          "${s}",         "${i}",        "${n}",       "${ENV:",
    "${VAULT:",  "${ENV:HOME}", "${VAULT:db}", "${date}",     "${time}",    "${datetime}",
    "${timestamp}", "${now}",  "${now-1d2h}",  "${date+1d}",  "now+",       "date-",
    "d",         "h",          "m",            "s",           "9223372036854775",
    "\xE3\x80\x80", "\xC2\xA0", "2026-02-29",   "2024-02-29T23:59:60Z", "T", "Z",
    "+01:00",    "1e309",      "nan",          "-inf",        "true",       "0x1F",
    "\\"};

std::vector<std::string> placeholder_seeds() {
  return {
      "select * from t where r = '${region}' limit ${rows}",
      "out_${ now+1d }_${date}.csv",
      "${now-1d2h}${datetime}${timestamp}${time}${date+0s}",
      "${ENV:HOME}/${ENV: PATH }/${VAULT:db}/${VAULT:   }",
      "${${a}${}${ }${a}b}",
      "${\xC2\xA0r\xE3\x80\x80}",
      "42",
      "-9223372036854775808",
      "3.25e-2",
      "true",
      "2026-01-31",
      "2026-01-31T09:00:00.5+01:00",
      "EU",
      "a;b|c$(d)`e`",
      "it's \"quoted\" -- /* x */",
      "${now+9223372036854775s}",
      "${date-106751991167300d}",
  };
}

// The date token a name starts with, longest first as the reader tries them.
std::optional<std::string_view> date_token_base(std::string_view name) {
  for (std::string_view token : {"timestamp", "datetime", "date", "time", "now"})
    if (name.starts_with(token)) return token;
  return std::nullopt;
}

bool digits_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A date token's text has the shape its format gives: "%Y-%m-%d", "%H%M%S", ...
std::optional<std::string> check_date_text(std::string_view base, std::string_view text) {
  bool ok = false;
  if (base == "date") {
    ok = text.size() == 10 && digits_at(text, 0, 4) && text[4] == '-' && digits_at(text, 5, 2) &&
         text[7] == '-' && digits_at(text, 8, 2);
  } else if (base == "time") {
    ok = text.size() == 6 && digits_at(text, 0, 6);
  } else if (base == "datetime") {
    ok = text.size() == 17 && digits_at(text, 0, 4) && text[10] == '_' && digits_at(text, 11, 6);
  } else if (base == "now") {
    ok = text.size() == 20 && digits_at(text, 0, 4) && text[10] == 'T' && text[19] == 'Z';
  } else {
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    ok = !digits.empty() && digits_at(digits, 0, digits.size());
  }
  if (ok) return std::nullopt;
  return "the date token `" + std::string(base) + "` gave `" + std::string(text) + "`";
}

// The offset after a token name ("+1d2h", "-30m") in seconds by the offset grammar, computed
// wide so that it cannot overflow; nullopt when the text breaks the grammar.
std::optional<__int128> offset_seconds(std::string_view rest) {
  if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return std::nullopt;
  __int128 sum = 0, pending = 0;
  bool digits = false, part = false;
  for (char c : rest.substr(1)) {
    if (c >= '0' && c <= '9') {
      if (pending > (__int128{1} << 100)) return std::nullopt;
      pending = pending * 10 + (c - '0');
      digits = true;
      continue;
    }
    __int128 unit = c == 's' ? 1 : c == 'm' ? 60 : c == 'h' ? 3600 : c == 'd' ? 86400 : 0;
    if (unit == 0 || !digits) return std::nullopt;
    sum += pending * unit;
    pending = 0;
    digits = false;
    part = true;
  }
  if (digits || !part) return std::nullopt;
  return rest[0] == '-' ? -sum : sum;
}

// A date token with an offset is the plain token at the shifted time, and the shift is the
// offset's sum: "${now-1d}" at t is "${now}" at t - 86400, and "${timestamp-1d}" is t - 86400.
std::optional<std::string> check_date_shift(std::string_view name, std::string_view base,
                                            std::int64_t now, const std::string& value) {
  std::string_view rest = name.substr(base.size());
  if (rest.empty()) {
    if (format_date_token(base, now) != value) return "a plain date token differs from its format";
    return std::nullopt;
  }
  auto offset = offset_seconds(rest);
  if (!offset) return "a date token with a broken offset was read: " + std::string(name);
  const __int128 shifted = __int128{now} + *offset;
  if (shifted < INT64_MIN || shifted > INT64_MAX)
    return "a date token shifted past any time was read: " + std::string(name);
  if (format_date_token(base, static_cast<std::int64_t>(shifted)) != value)
    return "a date token with an offset is not the token at the shifted time: " + std::string(name) +
           " at " + std::to_string(now) + " gave " + value;
  return std::nullopt;
}

std::optional<std::string> check_matches(std::string_view text, PlaceholderForm form) {
  std::size_t previous_end = 0;
  for (const PlaceholderMatch& m : find_placeholders(text, form)) {
    if (m.begin < previous_end || m.end <= m.begin || m.end > text.size())
      return "a placeholder match lies outside the text or overlaps the one before";
    std::string_view whole = text.substr(m.begin, m.end - m.begin);
    if (!whole.starts_with("${") || !whole.ends_with("}") || whole.size() < 3)
      return "a placeholder match is not ${...}: " + std::string(whole);
    if (whole.substr(0, whole.size() - 1).find('}') != std::string_view::npos)
      return "a placeholder match runs past its first closing brace: " + std::string(whole);
    if (m.name.data() < whole.data() || m.name.data() + m.name.size() > whole.data() + whole.size())
      return "a placeholder name does not lie inside its match";
    if (form == PlaceholderForm::Any && m.name != trim_unicode_space(whole.substr(2, whole.size() - 3)))
      return "a placeholder name is not the trimmed text between the braces: " + std::string(whole);
    previous_end = m.end;
  }
  return std::nullopt;
}

std::optional<std::string> check_rewrites(std::string_view text) {
  auto keep = [](std::string_view, std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  if (rewrite_placeholders(text, PlaceholderForm::Any, keep) != text)
    return "a rewrite that fills nothing changed the text";
  // Filling each match with a mark must give the text with each match's bytes replaced.
  std::string expected;
  std::size_t at = 0;
  for (const PlaceholderMatch& m : find_placeholders(text, PlaceholderForm::Any)) {
    expected.append(text.substr(at, m.begin - at));
    expected.append("\x01");
    at = m.end;
  }
  expected.append(text.substr(at));
  auto mark = [](std::string_view, std::string_view) -> std::optional<std::string> {
    return std::string("\x01");
  };
  if (rewrite_placeholders(text, PlaceholderForm::Any, mark) != expected)
    return "a rewrite that fills every match changed more than the matches";
  // Inserted text is not scanned again: a variable whose value is its own placeholder gives
  // each match in its plain form, once.
  std::map<std::string, std::string> vars;
  std::string plain;
  at = 0;
  for (const PlaceholderMatch& m : find_placeholders(text, PlaceholderForm::Any)) {
    vars.emplace(std::string(m.name), "${" + std::string(m.name) + "}");
    plain.append(text.substr(at, m.begin - at));
    plain.append("${" + std::string(m.name) + "}");
    at = m.end;
  }
  plain.append(text.substr(at));
  if (substitute_vars_in_text(text, vars) != plain)
    return "a variable whose value is its own placeholder was not written exactly once";
  return std::nullopt;
}

// Times at the edges of the represented range and around the Unix epoch.
constexpr std::array<std::int64_t, 7> kTimes = {
    0, -1, 1769850000, -62135596800, 253402300799, INT64_MIN, INT64_MAX};

std::optional<std::string> check_date_tokens(std::string_view text) {
  std::vector<std::string_view> names;
  for (const PlaceholderMatch& m : find_placeholders(text, PlaceholderForm::Any))
    names.push_back(m.name);
  names.push_back(trim_unicode_space(text));
  for (std::string_view name : names) {
    auto base = date_token_base(name);
    for (std::int64_t now : kTimes) {
      auto value = parse_date_token(name, now);
      if (!value) continue;
      if (!base) return "a name that starts with no date token was read as one: " + std::string(name);
      if (auto f = check_date_text(*base, *value)) return f;
      if (auto f = check_date_shift(name, *base, now, *value)) return f;
    }
    if (auto plain = format_date_token(name, kTimes[2]); plain && !base)
      return "format_date_token took an unknown token: " + std::string(name);
  }
  return std::nullopt;
}

ParamSpec param_spec(ParamType type) {
  ParamSpec s;
  s.type = type;
  return s;
}

// A document declaring one parameter of each kind, whose node properties hold the input and
// every parameter's placeholder, under executed keys ("command", "args") and plain ones.
PipelineDoc parameters_doc(const std::string& text) {
  PipelineDoc doc;
  ParamSpec ranged = param_spec(ParamType::Number);
  ranged.minimum = -1e3;
  ranged.maximum = 1e12;
  ParamSpec listed = param_spec(ParamType::String);
  listed.enum_ = {"EU", "US", text};
  ParamSpec patterned = param_spec(ParamType::String);
  patterned.pattern = "^[a-z0-9_]*$";
  ParamSpec defaulted = param_spec(ParamType::Integer);
  defaulted.default_ = "100";
  ParamSpec required = param_spec(ParamType::String);
  required.required = true;
  doc.parameters = {{"s", param_spec(ParamType::String)},  {"i", param_spec(ParamType::Integer)},
                    {"n", ranged},                          {"b", param_spec(ParamType::Boolean)},
                    {"d", param_spec(ParamType::Date)},     {"t", param_spec(ParamType::Datetime)},
                    {"x", param_spec(ParamType::Secret)},   {"e", listed},
                    {"r", patterned},                       {"rows", defaulted},
                    {"req", required}};
  Json props = Json::object();
  props["sql"] = "select '${s}', ${i}, ${n}, ${b}, '${d}', '${t}', '${x}', '${e}', '${r}' " + text;
  props["command"] = "echo ${s} ${r}";
  props["args"] = Json::array({text, "${rows}"});
  props["deep"] = Json::object({{"k", Json::array({text, Json::object({{"v", text}})})}});
  PipelineNode node;
  node.id = "n";
  node.data.label = "N";
  node.data.properties = JsonValue(std::move(props));
  doc.nodes.push_back(std::move(node));
  return doc;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h;
}

std::optional<std::string> check_parameters(const std::string& text, FuzzReport& report) {
  // Which parameters get the input as their value varies with the input. The typed ones and
  // an undeclared name are picked rarely, so that about a third of the runs are accepted and
  // their values written; "req" always has a value, from the input or from a file.
  static constexpr std::array<std::string_view, 6> kTyped = {"i", "n", "b", "d", "t", "rows"};
  const std::uint64_t h = fnv1a(text);
  std::set<std::string> given;
  if (h & 1) given.insert("s");
  if (h & 2) given.insert("x");
  if (h & 4) given.insert("e");
  if ((h & 24) == 24) given.insert("r");
  for (std::size_t k = 0; k < kTyped.size(); ++k)
    if (((h >> (8 + 3 * k)) & 7) == 0) given.insert(std::string(kTyped[k]));
  if (((h >> 40) & 15) == 0) given.insert("unknown");
  std::vector<ParamInput> inputs;
  if (!(h & 32) || (h & 64)) inputs.push_back({"req", "EU", "file"});
  if (h & 32) given.insert("req");
  for (const std::string& name : given) inputs.push_back({name, text, "--param"});

  const PipelineDoc original = parameters_doc(text);
  PipelineDoc doc = original;
  auto result = resolve_run_parameters(doc, inputs);
  if (!result) {
    if (result.error().message().empty()) return "a refused parameter value gave an empty error text";
    report.error_text(result.error().message());
    if (doc != original) return "a refused parameter value changed the document";
  }
  PipelineDoc doc_again = original;
  auto again = resolve_run_parameters(doc_again, inputs);
  if (result.has_value() != again.has_value() || doc != doc_again ||
      (result && (result->parameters != again->parameters ||
                  result->parameterSources != again->parameterSources)) ||
      (!result && result.error() != again.error()))
    return "checking the same parameter values twice gave different answers";
  if (result) {
    for (const Effective& e : result->parameterSources)
      if (e.name == "x" && e.value != "***") return "a secret parameter's value is shown";
  }

  // The run command's single pass (parameters, context variables, date tokens). The folder
  // does not exist, so only the built-in variables come in.
  PipelineDoc doc_run = original;
  auto run = resolve_run_placeholders(doc_run, inputs, "/nonexistent/sorbel-fuzz-workspace");
  if (run.has_value() != result.has_value())
    return "the run command's pass and the parameter pass disagree on the values";
  if (!run && doc_run != original) return "a refused run changed the document";
  if (run) {
    // A value is data: written as given, never read for placeholders by either pass.
    auto written = [&](const std::string& name) {
      return given.contains(name) ? text : "${" + name + "}";
    };
    const std::string expected = "echo " + written("s") + " " + written("r");
    for (const PipelineDoc* d : {&doc, &doc_run}) {
      const Json& command = d->nodes.at(0).data.properties->get().at("command");
      if (command != expected)
        return "a parameter value was not written exactly as given: " + command.dump();
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_placeholder_input(std::string_view input, FuzzReport& report) {
  for (auto form : {PlaceholderForm::Any, PlaceholderForm::Env, PlaceholderForm::Vault})
    if (auto f = check_matches(input, form)) return f;
  if (auto f = check_rewrites(input)) return f;
  if (auto f = check_date_tokens(input)) return f;

  std::string_view trimmed = trim_unicode_space(input);
  if (trimmed.size() > input.size() || (!trimmed.empty() && (trimmed.data() < input.data() ||
                                                             trimmed.data() + trimmed.size() >
                                                                 input.data() + input.size())))
    return "the trimmed text is no part of the text";
  for (const std::string& word : split_unicode_space(input))
    if (word.empty()) return "splitting at white space gave an empty word";

  std::string literal = quoted_literal(input);
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"')
    return "a quoted literal is not in quotes: " + literal;
  std::string fingerprint = param_fingerprint(input);
  if (fingerprint.size() != 9 || fingerprint[0] != '#') return "a fingerprint is not # and 8 digits";

  // Property strings come from JSON text, so they are valid UTF-8.
  const std::string text = is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
  Json props = Json::object({{"p", text}, {"list", Json::array({text, 1, nullptr})}});
  std::set<std::string> names;
  collect_placeholder_names(props, names);
  expand_env_refs(props);
  std::vector<PipelineNode> nodes(1);
  nodes[0].data.properties = JsonValue(std::move(props));
  for (std::int64_t now : {kTimes[2], kTimes[5], kTimes[6]}) {
    auto copy = nodes;
    apply_date_tokens_at(copy, now);
  }
  // Parameter checks rewrite every property string several times over; a few thousand
  // characters reach every rule, and longer values only slow the run.
  return check_parameters(std::string(utf8_prefix(text, 2048)), report);
}

}  // namespace

const FuzzTarget& placeholders_fuzz_target() {
  static const FuzzTarget target{"placeholders", placeholder_seeds, kPlaceholderTokens,
                                 check_placeholder_input};
  return target;
}

}  // namespace sorbel::fuzz
