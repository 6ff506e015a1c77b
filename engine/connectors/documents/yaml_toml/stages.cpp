#include "engine/connectors/documents/yaml_toml/stages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "engine/base/json/exact_number.h"
#include "engine/base/files/file_text.h"
#include "engine/base/sql/text.h"
#include "engine/context/yaml_text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/file_values/exact_rows.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// Configuration-sized documents: a file past this is refused rather than held in memory.
constexpr std::size_t kTomlYamlMaxFileBytes = 256u << 20;
constexpr int kYamlMaxDepth = 128;
// Aliases let a small YAML text stand for a huge tree (each use is copied into the JSON):
// past this many values the document is refused.
constexpr std::size_t kYamlMaxValues = 2'000'000;

enum class YamlPlain { Null, Bool, Int, Float, Text };

bool yaml_all_of(std::string_view s, std::string_view allowed_chars) {
  return !s.empty() && s.find_first_not_of(allowed_chars) == std::string_view::npos;
}

// The YAML 1.2 core schema's reading of a plain scalar.
YamlPlain yaml_plain_kind(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlPlain::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
    return YamlPlain::Bool;
  std::string_view body = s;
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  if (yaml_all_of(body, "0123456789")) return YamlPlain::Int;
  if (s.starts_with("0o") && yaml_all_of(s.substr(2), "01234567")) return YamlPlain::Int;
  if (s.starts_with("0x") && yaml_all_of(s.substr(2), "0123456789abcdefABCDEF")) return YamlPlain::Int;
  if (body == ".inf" || body == ".Inf" || body == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return YamlPlain::Float;
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return YamlPlain::Text;
  bool exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return YamlPlain::Text;
    exponent = true;
  }
  if (i != body.size() || (!dot && !exponent)) return YamlPlain::Text;
  return YamlPlain::Float;
}

// A decimal plain number of the core schema ("+007", ".5", "1.", "-1.5E+3") in JSON's grammar
// ("7", "0.5", "1.0", "-1.5E+3"), for the exact number rule.
std::string yaml_number_as_json(std::string_view s) {
  std::string out;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.starts_with('-')) {
    out.push_back('-');
    s.remove_prefix(1);
  }
  std::size_t zeros = 0;
  while (zeros + 1 < s.size() && s[zeros] == '0' && s[zeros + 1] >= '0' && s[zeros + 1] <= '9') ++zeros;
  s.remove_prefix(zeros);
  if (s.starts_with('.')) out.push_back('0');
  const std::size_t dot = s.find('.');
  if (dot != std::string_view::npos && (dot + 1 == s.size() || s[dot + 1] == 'e' || s[dot + 1] == 'E')) {
    out.append(s.substr(0, dot + 1));
    out.push_back('0');
    out.append(s.substr(dot + 1));
  } else {
    out.append(s);
  }
  return out;
}

// The plain scalar's value; none when it is a number whose magnitude a 64-bit float cannot
// hold (1e999), which must not become a null that looks like a missing value. A decimal number
// takes the exact number rule (exact_number.h): an integer past 64 bits and a number whose
// digits a double does not hold keep their digits.
std::optional<Json> yaml_plain_scalar(const std::string& s) {
  switch (yaml_plain_kind(s)) {
    case YamlPlain::Null:
      return Json(nullptr);
    case YamlPlain::Bool:
      return Json(s[0] == 't' || s[0] == 'T');
    case YamlPlain::Int: {
      std::string_view digits = s;
      int base = 10;
      bool negative = false;
      if (digits.starts_with("0o")) base = 8, digits.remove_prefix(2);
      else if (digits.starts_with("0x")) base = 16, digits.remove_prefix(2);
      else if (digits.starts_with('+')) digits.remove_prefix(1);
      else if (digits.starts_with('-')) negative = true;
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
      if (ec == std::errc() && end == digits.data() + digits.size()) return Json(value);
      if (!negative) {
        std::uint64_t u = 0;
        auto [uend, uec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        if (uec == std::errc() && uend == digits.data() + digits.size()) return Json(u);
      }
      const double d = std::strtod(s.c_str(), nullptr);
      if (!std::isfinite(d)) return std::nullopt;
      if (base == 10) return json_number_value(yaml_number_as_json(s));  // past 64 bits: exact
      return Json(d);  // a hexadecimal or octal integer past 64 bits: the nearest float
    }
    case YamlPlain::Float: {
      if (s.find_first_of("nN") != std::string::npos || s.find_first_of("iI") != std::string::npos)
        return Json(nullptr);  // .nan and .inf have no JSON form
      const double d = std::strtod(s.c_str(), nullptr);
      if (!std::isfinite(d)) return std::nullopt;
      return json_number_value(yaml_number_as_json(s));
    }
    case YamlPlain::Text:
      break;
  }
  return Json(s);
}

struct YamlToJson {
  const YamlTree& tree;
  std::size_t values = 0;
  // Where the value being converted sits: mapping keys and sequence positions, outermost first.
  std::vector<std::string> where;

  std::string where_text() const {
    std::string out;
    for (const std::string& piece : where) {
      if (!out.empty() && !piece.starts_with('[')) out += '.';
      out += piece;
    }
    return out.empty() ? std::string("the document's top level") : fmt::format("key {}", out);
  }

  std::expected<Json, std::string> convert(std::size_t index, int depth) {
    if (depth >= kYamlMaxDepth)
      return std::unexpected(fmt::format("nesting deeper than {} levels", kYamlMaxDepth));
    if (++values > kYamlMaxValues)
      return std::unexpected(fmt::format("the document expands to more than {} values", kYamlMaxValues));
    const YamlNode& node = tree.nodes.at(index);
    switch (node.kind) {
      case YamlKind::Null:
        return Json(nullptr);
      case YamlKind::Scalar: {
        // "!" marks a quoted (non-plain) scalar; an explicit !!str keeps the text too.
        if (node.tag == "!" || node.tag == "tag:yaml.org,2002:str") return Json(node.text);
        std::optional<Json> value = yaml_plain_scalar(node.text);
        if (!value) {
          return std::unexpected(fmt::format(
              "the number {} at {} (line {}, column {}) is too large for a 64-bit number; quote it to keep it as text",
              node.text, where_text(), node.line + 1, node.column + 1));
        }
        return std::move(*value);
      }
      case YamlKind::Sequence: {
        Json out = Json::array();
        for (std::size_t element : node.children) {
          where.push_back(fmt::format("[{}]", out.size()));
          auto value = convert(element, depth + 1);
          where.pop_back();
          if (!value) return value;
          out.push_back(std::move(*value));
        }
        return out;
      }
      case YamlKind::Map: {
        Json out = Json::object();
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
          const YamlNode& key = tree.nodes.at(node.children[i]);
          if (key.kind != YamlKind::Scalar) {
            return std::unexpected(fmt::format("a mapping key at line {}, column {} is not a scalar",
                                               key.line + 1, key.column + 1));
          }
          where.push_back(key.text);
          auto value = convert(node.children[i + 1], depth + 1);
          where.pop_back();
          if (!value) return value;
          out[key.text] = std::move(*value);
        }
        return out;
      }
    }
    return Json(nullptr);
  }
};

// Whether a text holds a character YAML cannot show as itself (outside its printable set: the
// C0 controls, DEL, the C1 controls, U+FEFF, U+FFFE, U+FFFF), which only a double-quoted
// scalar's escapes can carry.
bool yaml_needs_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    if (c == 0xEF && i + 2 < text.size()) {
      const auto b = static_cast<unsigned char>(text[i + 1]), d = static_cast<unsigned char>(text[i + 2]);
      if ((b == 0xBB && d == 0xBF) || (b == 0xBF && (d == 0xBE || d == 0xBF))) return true;
    }
  }
  return false;
}

// Whether a YAML 1.1 reader (the schema many readers still follow) could take a text's plain
// form for something else: its booleans (yes, no, on, off, y, n), the merge and value keys, and
// anything opening like a number, a date, a time or a sexagesimal number ("1000000:00:00").
bool yaml11_may_retype(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') return true;
  for (std::string_view word : {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off",
                                "Off", "OFF", "<<", "="})
    if (text == word) return true;
  return false;
}

std::size_t add_yaml_text(YamlTree& tree, const std::string& text) {
  // A text whose plain form would read back as null, a boolean or a number is quoted, and so is
  // one that only escapes can carry.
  return yaml_add_node(tree, YamlKind::Scalar, text,
                       yaml_plain_kind(text) != YamlPlain::Text || yaml_needs_escapes(text) ||
                           yaml11_may_retype(text));
}

// A number as DuckDB writes it, as a plain YAML number: NaN and the infinities as .nan, .inf
// and -.inf.
std::size_t add_yaml_number(YamlTree& tree, const std::string& text) {
  switch (non_finite_of(text)) {
    case NonFinite::NaN: return yaml_add_node(tree, YamlKind::Scalar, ".nan");
    case NonFinite::PlusInfinity: return yaml_add_node(tree, YamlKind::Scalar, ".inf");
    case NonFinite::MinusInfinity: return yaml_add_node(tree, YamlKind::Scalar, "-.inf");
    case NonFinite::None: break;
  }
  // "1e+300" is a float to YAML 1.2, a text to YAML 1.1, which wants a point: "1.0e+300" is the
  // same number to both.
  if (const std::size_t e = text.find_first_of("eE");
      e != std::string::npos && text.find('.') == std::string::npos)
    return yaml_add_node(tree, YamlKind::Scalar, text.substr(0, e) + ".0" + text.substr(e));
  return yaml_add_node(tree, YamlKind::Scalar, text);
}

// Builds the YAML nodes of a JSON text as it reads, each number from its own digits.
struct JsonToYamlNodes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  YamlTree& tree;
  std::vector<std::size_t> open;
  std::optional<std::size_t> root;
  std::string error;

  void place(std::size_t node) {
    if (open.empty()) root = node;
    else tree.nodes[open.back()].children.push_back(node);
  }
  bool null() { place(yaml_add_node(tree, YamlKind::Null)); return true; }
  bool boolean(bool v) { place(yaml_add_node(tree, YamlKind::Scalar, v ? "true" : "false")); return true; }
  bool number_integer(number_integer_t v) { place(yaml_add_node(tree, YamlKind::Scalar, std::to_string(v))); return true; }
  bool number_unsigned(number_unsigned_t v) { place(yaml_add_node(tree, YamlKind::Scalar, std::to_string(v))); return true; }
  bool number_float(number_float_t, const string_t& text) { place(add_yaml_number(tree, text)); return true; }
  bool string(string_t& v) { place(add_yaml_text(tree, v)); return true; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return start(YamlKind::Map); }
  bool key(string_t& k) { tree.nodes[open.back()].children.push_back(add_yaml_text(tree, k)); return true; }
  bool end_object() { open.pop_back(); return true; }
  bool start_array(std::size_t) { return start(YamlKind::Sequence); }
  bool end_array() { open.pop_back(); return true; }
  bool start(YamlKind kind) {
    if (open.size() >= static_cast<std::size_t>(kYamlMaxDepth)) {
      error = "nested deeper than 128 levels";
      return false;
    }
    const std::size_t node = yaml_add_node(tree, kind);
    place(node);
    open.push_back(node);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
};

std::size_t add_yaml_value(YamlTree& tree, const Json& value) {
  if (value.is_null()) return yaml_add_node(tree, YamlKind::Null);
  if (value.is_boolean()) return yaml_add_node(tree, YamlKind::Scalar, value.get<bool>() ? "true" : "false");
  if (value.is_number()) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return yaml_add_node(tree, YamlKind::Null);
    return yaml_add_node(tree, YamlKind::Scalar, value.dump());  // the JSON number text is a plain YAML number
  }
  // A number a double cannot hold keeps its digits as a plain YAML number.
  if (is_exact_json_number(value)) return yaml_add_node(tree, YamlKind::Scalar, std::string(exact_json_number_text(value)));
  if (value.is_string()) return add_yaml_text(tree, value.get<std::string>());
  if (value.is_array()) {
    const std::size_t seq = yaml_add_node(tree, YamlKind::Sequence);
    for (const Json& element : value) {
      const std::size_t child = add_yaml_value(tree, element);
      tree.nodes[seq].children.push_back(child);
    }
    return seq;
  }
  const std::size_t map = yaml_add_node(tree, YamlKind::Map);
  for (const auto& [key, member] : value.items()) {
    const std::size_t k = add_yaml_text(tree, key);
    const std::size_t v = add_yaml_value(tree, member);
    tree.nodes[map].children.push_back(k);
    tree.nodes[map].children.push_back(v);
  }
  return map;
}

DocumentFormat toml_yaml_format(const Json& settings) {
  auto it = settings.find("toml");
  return it != settings.end() && it->is_boolean() && it->get<bool>() ? DocumentFormat::Toml
                                                                      : DocumentFormat::Yaml;
}

std::string toml_yaml_text_setting(const Json& settings, const char* key, std::string_view fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

std::string_view document_format_name(DocumentFormat format) {
  return format == DocumentFormat::Toml ? "Toml" : "Yaml";
}

std::expected<Json, std::string> yaml_text_to_json(std::string_view text) {
  auto yaml = yaml_bridge();
  if (!yaml) return std::unexpected(yaml.error().message());
  YamlTree tree;
  YamlReadError error;
  if (!(*yaml)->read(std::string(text), false, tree, error)) return std::unexpected(std::move(error.what));
  if (tree.documents.empty()) return std::unexpected(std::string("the file holds no YAML document"));
  if (tree.documents.size() > 1)
    return std::unexpected(fmt::format("the file holds {} YAML documents; exactly one is read", tree.documents.size()));
  return YamlToJson{tree}.convert(tree.documents.front(), 0);
}

std::expected<std::string, std::string> rows_to_yaml_text(const std::vector<JsonValue>& rows) {
  auto yaml = yaml_bridge();
  if (!yaml) return std::unexpected(yaml.error().message());
  YamlTree tree;
  const std::size_t seq = yaml_add_node(tree, YamlKind::Sequence);
  for (const JsonValue& row : rows) {
    const std::size_t child = add_yaml_value(tree, row.get());
    tree.nodes[seq].children.push_back(child);
  }
  std::string text;
  std::string error;
  if (!(*yaml)->write(tree, seq, text, error)) return std::unexpected(std::move(error));
  text.push_back('\n');
  return text;
}

std::expected<std::string, std::string> rows_to_yaml_text(const ExactRows& rows) {
  auto yaml = yaml_bridge();
  if (!yaml) return std::unexpected(yaml.error().message());
  YamlTree tree;
  const std::size_t seq = yaml_add_node(tree, YamlKind::Sequence);
  std::size_t number = 0;
  for (const JsonValue& boxed : rows.rows) {
    ++number;
    const Json& row = boxed.get();
    const std::size_t map = yaml_add_node(tree, YamlKind::Map);
    tree.nodes[seq].children.push_back(map);
    for (const ExactColumn& c : rows.columns) {
      auto it = row.find(c.name);
      const Json& v = it == row.end() ? Json(nullptr) : *it;
      std::size_t value = 0;
      if (v.is_null()) {
        value = yaml_add_node(tree, YamlKind::Null);
      } else if (v.is_boolean() || !v.is_string()) {
        value = add_yaml_value(tree, v);
      } else if (c.kind == ExactKind::Number) {
        value = add_yaml_number(tree, v.get_ref<const std::string&>());
      } else if (c.kind == ExactKind::Json) {
        JsonToYamlNodes nodes{tree, {}, std::nullopt, {}};
        if (!Json::sax_parse(v.get_ref<const std::string&>(), &nodes) || !nodes.root)
          return std::unexpected(fmt::format("column '{}' in row {}: its value {} has no YAML form ({})", c.name,
                                             number, v.get_ref<const std::string&>(), nodes.error));
        value = *nodes.root;
      } else {
        value = add_yaml_text(tree, v.get_ref<const std::string&>());
      }
      const std::size_t key = add_yaml_text(tree, c.name);
      tree.nodes[map].children.push_back(key);
      tree.nodes[map].children.push_back(value);
    }
  }
  std::string text, error;
  if (!(*yaml)->write(tree, seq, text, error)) return std::unexpected(std::move(error));
  text.push_back('\n');
  return text;
}

Result<std::string> run_toml_yaml_source(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const DocumentFormat format = toml_yaml_format(settings);
  const std::string_view word = document_format_name(format);
  const std::string relation = toml_yaml_text_setting(settings, "node_id", call.relation);
  const std::string path = toml_yaml_text_setting(settings, "path", "");

  auto text = read_utf8_text_file(path, kTomlYamlMaxFileBytes);
  if (!text) return query_error(fmt::format("{} source: read {}: {}", word, path, text.error().reason));

  Json doc;
  if (format == DocumentFormat::Toml) {
    auto parsed = toml_text_to_json(*text);
    if (!parsed) {
      if (parsed.error().parse) return query_error(fmt::format("toml parse {}: {}", path, parsed.error().message));
      return query_error(fmt::format("toml -> json {}: {}", path, parsed.error().message));
    }
    doc = std::move(*parsed);
    // TOML has no top-level array, so the TOML sink writes its rows as the array of tables
    // `rows` and nothing else; that shape reads back as those rows, not as one row holding a list.
    if (doc.size() == 1 && doc.contains("rows")) {
      const Json& rows = doc["rows"];
      if (rows.is_array() && std::all_of(rows.begin(), rows.end(), [](const Json& r) { return r.is_object(); })) {
        Json table_rows = std::move(doc["rows"]);
        doc = std::move(table_rows);
      }
    }
  } else {
    auto parsed = yaml_text_to_json(*text);
    if (!parsed) return query_error(fmt::format("yaml parse {}: {}", path, parsed.error()));
    doc = std::move(*parsed);
  }

  std::vector<JsonValue> rows;
  if (doc.is_array()) {
    rows.reserve(doc.size());
    for (Json& element : doc) rows.emplace_back(std::move(element));
  } else {
    rows.emplace_back(std::move(doc));
  }
  TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, relation, rows, std::nullopt,
                          call.ctx.cancel.get()));
  return fmt::format("{}: materialized {} rows into {}", word, rows.size(), relation);
}

Result<std::string> run_toml_yaml_sink(const NativeCall& call) {
  const Json& settings = call.settings.get();
  const DocumentFormat format = toml_yaml_format(settings);
  const std::string_view word = document_format_name(format);
  const std::string relation = toml_yaml_text_setting(settings, "relation", call.relation);
  const std::string path = toml_yaml_text_setting(settings, "path", "");

  std::string text;
  std::size_t count = 0;
  if (format == DocumentFormat::Toml) {
    TRY_ASSIGN(std::vector<JsonValue> rows,
               duckdb_query_json_rows(call.ctx, call.database, "SELECT * FROM " + quote_ident(relation)));
    count = rows.size();
    auto written = rows_to_toml_text(rows);
    if (!written) return query_error(fmt::format("toml serialize: {}", written.error()));
    text = std::move(*written);
  } else {
    TRY_ASSIGN(ExactRows rows, query_exact_rows(call.ctx, call.database, relation));
    count = rows.rows.size();
    auto written = rows_to_yaml_text(rows);
    if (!written) return query_error(fmt::format("yaml serialize: {}", written.error()));
    text = std::move(*written);
  }
  if (auto placed = write_file_atomically(path, text, true); !placed)
    return query_error(fmt::format("{} sink: write {}: {}", word, path, placed.error().code.message()));
  return fmt::format("{}: wrote {} rows to {}", word, count, path);
}

}  // namespace sorbel
