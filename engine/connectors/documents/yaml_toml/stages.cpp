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

// The plain scalar's value; none when it is a number whose magnitude a 64-bit float cannot
// hold (1e999), which must not become a null that looks like a missing value.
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
      const double d = std::strtod(s.c_str(), nullptr);  // past 64 bits: the nearest float
      if (!std::isfinite(d)) return std::nullopt;
      return Json(d);
    }
    case YamlPlain::Float: {
      if (s.find_first_of("nN") != std::string::npos || s.find_first_of("iI") != std::string::npos)
        return Json(nullptr);  // .nan and .inf have no JSON form
      const double d = std::strtod(s.c_str(), nullptr);
      if (!std::isfinite(d)) return std::nullopt;
      return Json(d);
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

std::size_t add_yaml_text(YamlTree& tree, const std::string& text) {
  // A text whose plain form would read back as null, a boolean or a number is quoted.
  return yaml_add_node(tree, YamlKind::Scalar, text, yaml_plain_kind(text) != YamlPlain::Text);
}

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

  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database, "SELECT * FROM " + quote_ident(relation)));
  std::string text;
  if (format == DocumentFormat::Toml) {
    auto written = rows_to_toml_text(rows);
    if (!written) return query_error(fmt::format("toml serialize: {}", written.error()));
    text = std::move(*written);
  } else {
    auto written = rows_to_yaml_text(rows);
    if (!written) return query_error(fmt::format("yaml serialize: {}", written.error()));
    text = std::move(*written);
  }
  if (auto placed = write_file_atomically(path, text, true); !placed)
    return query_error(fmt::format("{} sink: write {}: {}", word, path, placed.error().code.message()));
  return fmt::format("{}: wrote {} rows to {}", word, rows.size(), path);
}

}  // namespace sorbel
