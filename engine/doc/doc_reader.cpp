#include "engine/doc/doc_reader.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/pipeline_bytes.h"
#include "engine/doc/text_record_reader.h"

namespace sorbel {

namespace {

using json_internal::array_expectation;
using json_internal::field_index;
using json_internal::FieldDef;
using json_internal::invalid_length;
using json_internal::invalid_type;
using json_internal::invalid_value;
using json_internal::JsonReadError;
using json_internal::JsonTextReader;
using json_internal::kEofValue;
using json_internal::ParsedNumber;
using json_internal::read_opt_str;
using json_internal::read_seq;
using json_internal::read_strings;
using json_internal::read_unsigned;
using json_internal::unexpected_json;

template <class Rec>
struct RecordRules;

// ---------------------------------------------------------------------------------------
// Closed vocabularies

template <class E, std::size_t N>
struct Vocabulary {
  std::array<const char*, N> names;
  std::string expected;  // "one of `a`, `b`, ..."
};

template <class E, std::size_t N>
Vocabulary<E, N> make_vocabulary(const char* (*name_of)(E)) {
  Vocabulary<E, N> v;
  v.expected = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    v.names[i] = name_of(static_cast<E>(i));
    if (i > 0) v.expected += ", ";
    v.expected += fmt::format("`{}`", v.names[i]);
  }
  return v;
}

const auto& column_types() {
  static const auto v = make_vocabulary<ColumnType, 13>(column_type_name);
  return v;
}
const auto& param_types() {
  static const auto v = make_vocabulary<ParamType, 7>(param_type_name);
  return v;
}

template <class E, std::size_t N>
std::optional<E> lookup(const Vocabulary<E, N>& vocabulary, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == vocabulary.names[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

JsonReadError unknown_variant(std::string_view name, std::string_view expected) {
  return {fmt::format("unknown variant `{}`, expected {}", name, expected)};
}

// ---------------------------------------------------------------------------------------
// Values read from text

double f64_text(JsonTextReader& r) {
  ParsedNumber n = r.deserialize_number("f64");
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned: return static_cast<double>(n.u);
    case ParsedNumber::Kind::Signed: return static_cast<double>(n.i);
    case ParsedNumber::Kind::Float: break;
  }
  return n.f;
}

std::optional<double> opt_f64_text(JsonTextReader& r) {
  if (r.take_null()) return std::nullopt;
  return f64_text(r);
}

std::optional<bool> opt_bool_text(JsonTextReader& r) {
  if (r.take_null()) return std::nullopt;
  return r.deserialize_bool("a boolean");
}

// An enumeration is a string naming it, or an object with that name as its only key and null
// as its value.
template <class E, std::size_t N>
E enum_text(JsonTextReader& r, const Vocabulary<E, N>& vocabulary) {
  auto variant = [&]() {
    std::string name = r.deserialize_str("variant identifier");
    if (auto v = lookup(vocabulary, name)) return *v;
    JsonReadError e = unknown_variant(name, vocabulary.expected);
    r.fix_position(e);
    throw e;
  };
  int c = r.parse_whitespace();
  if (c == '"') return variant();
  if (c == '{') {
    r.enter_nested();
    r.eat();
    E value = variant();
    r.parse_object_colon();
    int u = r.parse_whitespace();
    if (u < 0) throw r.peek_error(kEofValue);
    if (u != 'n') r.throw_invalid_type("unit");
    r.eat();
    r.parse_ident("ull");
    r.leave_nested();
    int close = r.parse_whitespace();
    if (close == '}') {
      r.eat();
      return value;
    }
    if (close >= 0) throw r.error("expected value");
    throw r.error("EOF while parsing an object");
  }
  if (c >= 0) throw r.peek_error("expected value");
  throw r.peek_error(kEofValue);
}

// A column's type: a name of the vocabulary (or the one-key object form of one), or a decimal
// with its digits, "decimal(38,2)", which sets the column's digits too.
void column_type_text(JsonTextReader& r, Column& c) {
  if (r.parse_whitespace() != '"') {
    c.type = enum_text(r, column_types());
    return;
  }
  std::string name = r.deserialize_str("variant identifier");
  if (auto v = lookup(column_types(), name)) {
    c.type = *v;
    return;
  }
  std::string why;
  if (auto decimal = decimal_type_from_text(name, &why)) {
    c.type = decimal->type;
    c.decimal = decimal->decimal;
    return;
  }
  JsonReadError e = why.empty() ? unknown_variant(name, column_types().expected + ", or `decimal(p,s)`")
                                : JsonReadError{why};
  r.fix_position(e);
  throw e;
}

template <class Rec>
Rec record_text(JsonTextReader& r) {
  using Rules = RecordRules<Rec>;
  Rec rec{};
  json_internal::read_record<Rules>(r, [&](std::size_t i) { Rules::text(r, rec, i); });
  return rec;
}

template <class Rec>
std::vector<Rec> records_text(JsonTextReader& r) {
  std::vector<Rec> out;
  read_seq(r, [&] { out.push_back(record_text<Rec>(r)); });
  return out;
}

// ---------------------------------------------------------------------------------------
// Values read from a JSON value

[[noreturn]] void fail_type(const Json& v, std::string_view expected) {
  throw invalid_type(unexpected_json(v), expected);
}

std::string str_value(const Json& v) {
  if (!v.is_string()) fail_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> opt_str_value(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return str_value(v);
}

bool bool_value(const Json& v) {
  if (!v.is_boolean()) fail_type(v, "a boolean");
  return v.get<bool>();
}

std::optional<bool> opt_bool_value(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return bool_value(v);
}

std::uint64_t unsigned_value(const Json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
    throw invalid_value(unexpected_json(v), expected);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
    throw invalid_value(unexpected_json(v), expected);
  }
  fail_type(v, expected);
}

double f64_value(const Json& v) {
  if (!v.is_number()) fail_type(v, "f64");
  return v.get<double>();
}

std::optional<double> opt_f64_value(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return f64_value(v);
}

template <class E, std::size_t N>
E enum_value(const Json& v, const Vocabulary<E, N>& vocabulary) {
  auto variant = [&](const std::string& name) {
    if (auto e = lookup(vocabulary, name)) return *e;
    throw unknown_variant(name, vocabulary.expected);
  };
  if (v.is_string()) return variant(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) throw invalid_value("map", "map with a single key");
    auto it = v.begin();
    E value = variant(it.key());
    if (!it.value().is_null()) fail_type(it.value(), "unit");
    return value;
  }
  fail_type(v, "string or map");
}

void column_type_value(const Json& v, Column& c) {
  if (v.is_string()) {
    const std::string& name = v.get_ref<const std::string&>();
    std::string why;
    if (!lookup(column_types(), name)) {
      if (auto decimal = decimal_type_from_text(name, &why)) {
        c.type = decimal->type;
        c.decimal = decimal->decimal;
        return;
      }
      if (!why.empty()) throw JsonReadError{why};
      throw unknown_variant(name, column_types().expected + ", or `decimal(p,s)`");
    }
  }
  c.type = enum_value(v, column_types());
}

template <class F>
void seq_value(const Json& v, F&& element) {
  if (!v.is_array()) fail_type(v, "a sequence");
  for (const auto& e : v) element(e);
}

std::vector<std::string> strings_value(const Json& v) {
  std::vector<std::string> out;
  seq_value(v, [&](const Json& e) { out.push_back(str_value(e)); });
  return out;
}

template <class Rec>
Rec record_value(const Json& v) {
  using Rules = RecordRules<Rec>;
  Rec rec{};
  if (v.is_object()) {
    std::array<bool, 8> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto index = field_index<Rules>(it.key());
      if (!index) continue;
      Rules::value(it.value(), rec, *index);
      seen[*index] = true;
    }
    for (std::size_t i = 0; i < Rules::kFields.size(); ++i) {
      if (Rules::kFields[i].required && !seen[i]) {
        throw JsonReadError{fmt::format("missing field `{}`", Rules::kFields[i].key)};
      }
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < Rules::kFields.size(); ++i) {
      if (i < v.size()) {
        Rules::value(v[i], rec, i);
      } else if (Rules::kFields[i].required) {
        throw invalid_length(i, array_expectation<Rules>());
      }
    }
    if (v.size() > Rules::kFields.size()) {
      throw invalid_length(v.size(), "fewer elements in array");
    }
  } else {
    fail_type(v, fmt::format("struct {}", Rules::kName));
  }
  return rec;
}

template <class Rec>
std::vector<Rec> records_value(const Json& v) {
  std::vector<Rec> out;
  seq_value(v, [&](const Json& e) { out.push_back(record_value<Rec>(e)); });
  return out;
}

// ---------------------------------------------------------------------------------------
// The records, field by field in declaration order

template <>
struct RecordRules<Position> {
  static constexpr std::string_view kName = "Position";
  static constexpr std::array<FieldDef, 2> kFields{{{"x", true}, {"y", true}}};
  static void text(JsonTextReader& r, Position& p, std::size_t i) {
    (i == 0 ? p.x : p.y) = f64_text(r);
  }
  static void value(const Json& v, Position& p, std::size_t i) {
    (i == 0 ? p.x : p.y) = f64_value(v);
  }
};

template <>
struct RecordRules<Column> {
  static constexpr std::string_view kName = "Column";
  static constexpr std::array<FieldDef, 6> kFields{{{"name", true},
                                                    {"type", true},
                                                    {"nullable", false},
                                                    {"primaryKey", false},
                                                    {"format", false},
                                                    {"tags", false}}};
  static void text(JsonTextReader& r, Column& c, std::size_t i) {
    switch (i) {
      case 0: c.name = r.deserialize_str("a string"); break;
      case 1: column_type_text(r, c); break;
      case 2: c.nullable = r.deserialize_bool("a boolean"); break;
      case 3: c.primaryKey = opt_bool_text(r); break;
      case 4: c.format = read_opt_str(r); break;
      case 5: c.tags = read_strings(r); break;
    }
  }
  static void value(const Json& v, Column& c, std::size_t i) {
    switch (i) {
      case 0: c.name = str_value(v); break;
      case 1: column_type_value(v, c); break;
      case 2: c.nullable = bool_value(v); break;
      case 3: c.primaryKey = opt_bool_value(v); break;
      case 4: c.format = opt_str_value(v); break;
      case 5: c.tags = strings_value(v); break;
    }
  }
};

template <>
struct RecordRules<NodeData> {
  static constexpr std::string_view kName = "NodeData";
  static constexpr std::array<FieldDef, 8> kFields{{{"label", true},
                                                    {"subtitle", false},
                                                    {"componentId", false},
                                                    {"properties", false},
                                                    {"schema", false},
                                                    {"sampleRows", false},
                                                    {"disabled", false},
                                                    {"alias", false}}};
  static void text(JsonTextReader& r, NodeData& d, std::size_t i) {
    switch (i) {
      case 0: d.label = r.deserialize_str("a string"); break;
      case 1: d.subtitle = read_opt_str(r); break;
      case 2: d.componentId = read_opt_str(r); break;
      case 3:
        if (r.take_null()) {
          d.properties.reset();
        } else {
          d.properties = JsonValue(r.deserialize_any());
        }
        break;
      case 4:
        if (r.take_null()) {
          d.schema.reset();
        } else {
          d.schema = records_text<Column>(r);
        }
        break;
      case 5:
        if (r.take_null()) {
          d.sampleRows.reset();
        } else {
          std::vector<JsonValue> rows;
          read_seq(r, [&] { rows.emplace_back(r.deserialize_any()); });
          d.sampleRows = std::move(rows);
        }
        break;
      case 6: d.disabled = opt_bool_text(r); break;
      case 7: d.alias = read_opt_str(r); break;
    }
  }
  static void value(const Json& v, NodeData& d, std::size_t i) {
    switch (i) {
      case 0: d.label = str_value(v); break;
      case 1: d.subtitle = opt_str_value(v); break;
      case 2: d.componentId = opt_str_value(v); break;
      case 3:
        if (v.is_null()) {
          d.properties.reset();
        } else {
          d.properties = JsonValue(v);
        }
        break;
      case 4:
        if (v.is_null()) {
          d.schema.reset();
        } else {
          d.schema = records_value<Column>(v);
        }
        break;
      case 5:
        if (v.is_null()) {
          d.sampleRows.reset();
        } else {
          std::vector<JsonValue> rows;
          seq_value(v, [&](const Json& e) { rows.emplace_back(e); });
          d.sampleRows = std::move(rows);
        }
        break;
      case 6: d.disabled = opt_bool_value(v); break;
      case 7: d.alias = opt_str_value(v); break;
    }
  }
};

template <>
struct RecordRules<PipelineNode> {
  static constexpr std::string_view kName = "PipelineNode";
  static constexpr std::array<FieldDef, 4> kFields{
      {{"id", true}, {"type", false}, {"position", true}, {"data", true}}};
  static void text(JsonTextReader& r, PipelineNode& n, std::size_t i) {
    switch (i) {
      case 0: n.id = r.deserialize_str("a string"); break;
      case 1: n.type = read_opt_str(r); break;
      case 2: n.position = record_text<Position>(r); break;
      case 3: n.data = record_text<NodeData>(r); break;
    }
  }
  static void value(const Json& v, PipelineNode& n, std::size_t i) {
    switch (i) {
      case 0: n.id = str_value(v); break;
      case 1: n.type = opt_str_value(v); break;
      case 2: n.position = record_value<Position>(v); break;
      case 3: n.data = record_value<NodeData>(v); break;
    }
  }
};

template <>
struct RecordRules<EdgeData> {
  static constexpr std::string_view kName = "EdgeData";
  static constexpr std::array<FieldDef, 3> kFields{
      {{"connectionType", true}, {"label", false}, {"condition", false}}};
  static void text(JsonTextReader& r, EdgeData& d, std::size_t i) {
    switch (i) {
      case 0: d.connectionType = r.deserialize_str("a string"); break;
      case 1: d.label = read_opt_str(r); break;
      case 2: d.condition = read_opt_str(r); break;
    }
  }
  static void value(const Json& v, EdgeData& d, std::size_t i) {
    switch (i) {
      case 0: d.connectionType = str_value(v); break;
      case 1: d.label = opt_str_value(v); break;
      case 2: d.condition = opt_str_value(v); break;
    }
  }
};

template <>
struct RecordRules<PipelineEdge> {
  static constexpr std::string_view kName = "PipelineEdge";
  static constexpr std::array<FieldDef, 7> kFields{{{"id", true},
                                                    {"source", true},
                                                    {"target", true},
                                                    {"sourceHandle", false},
                                                    {"targetHandle", false},
                                                    {"type", false},
                                                    {"data", false}}};
  static void text(JsonTextReader& r, PipelineEdge& e, std::size_t i) {
    switch (i) {
      case 0: e.id = r.deserialize_str("a string"); break;
      case 1: e.source = r.deserialize_str("a string"); break;
      case 2: e.target = r.deserialize_str("a string"); break;
      case 3: e.sourceHandle = read_opt_str(r); break;
      case 4: e.targetHandle = read_opt_str(r); break;
      case 5: e.type = read_opt_str(r); break;
      case 6:
        if (r.take_null()) {
          e.data.reset();
        } else {
          e.data = record_text<EdgeData>(r);
        }
        break;
    }
  }
  static void value(const Json& v, PipelineEdge& e, std::size_t i) {
    switch (i) {
      case 0: e.id = str_value(v); break;
      case 1: e.source = str_value(v); break;
      case 2: e.target = str_value(v); break;
      case 3: e.sourceHandle = opt_str_value(v); break;
      case 4: e.targetHandle = opt_str_value(v); break;
      case 5: e.type = opt_str_value(v); break;
      case 6:
        if (v.is_null()) {
          e.data.reset();
        } else {
          e.data = record_value<EdgeData>(v);
        }
        break;
    }
  }
};

template <>
struct RecordRules<ParamSpec> {
  static constexpr std::string_view kName = "ParamSpec";
  static constexpr std::array<FieldDef, 8> kFields{{{"type", false},
                                                    {"required", false},
                                                    {"default", false},
                                                    {"enum", false},
                                                    {"minimum", false},
                                                    {"maximum", false},
                                                    {"pattern", false},
                                                    {"description", false}}};
  static void text(JsonTextReader& r, ParamSpec& p, std::size_t i) {
    switch (i) {
      case 0: p.type = enum_text(r, param_types()); break;
      case 1: p.required = r.deserialize_bool("a boolean"); break;
      case 2: p.default_ = read_opt_str(r); break;
      case 3: p.enum_ = read_strings(r); break;
      case 4: p.minimum = opt_f64_text(r); break;
      case 5: p.maximum = opt_f64_text(r); break;
      case 6: p.pattern = read_opt_str(r); break;
      case 7: p.description = read_opt_str(r); break;
    }
  }
  static void value(const Json& v, ParamSpec& p, std::size_t i) {
    switch (i) {
      case 0: p.type = enum_value(v, param_types()); break;
      case 1: p.required = bool_value(v); break;
      case 2: p.default_ = opt_str_value(v); break;
      case 3: p.enum_ = strings_value(v); break;
      case 4: p.minimum = opt_f64_value(v); break;
      case 5: p.maximum = opt_f64_value(v); break;
      case 6: p.pattern = opt_str_value(v); break;
      case 7: p.description = opt_str_value(v); break;
    }
  }
};

std::map<std::string, ParamSpec> params_text(JsonTextReader& r) {
  std::map<std::string, ParamSpec> out;
  read_map(r, [&](const std::string& name) {
    ParamSpec spec = record_text<ParamSpec>(r);
    out.insert_or_assign(name, std::move(spec));  // a later declaration wins
  });
  return out;
}

std::map<std::string, ParamSpec> params_value(const Json& v) {
  if (!v.is_object()) fail_type(v, "a map");
  std::map<std::string, ParamSpec> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    out.insert_or_assign(it.key(), record_value<ParamSpec>(it.value()));
  }
  return out;
}

template <>
struct RecordRules<PipelineDoc> {
  static constexpr std::string_view kName = "PipelineDoc";
  static constexpr std::array<FieldDef, 6> kFields{{{"formatVersion", false},
                                                    {"nodes", true},
                                                    {"edges", false},
                                                    {"resourcePool", false},
                                                    {"parameters", false},
                                                    {"maxRunSeconds", false}}};
  static void text(JsonTextReader& r, PipelineDoc& d, std::size_t i) {
    switch (i) {
      case 0: d.formatVersion = static_cast<std::uint32_t>(read_unsigned(r, UINT32_MAX, "u32")); break;
      case 1: d.nodes = records_text<PipelineNode>(r); break;
      case 2: d.edges = records_text<PipelineEdge>(r); break;
      case 3: d.resourcePool = r.deserialize_str("a string"); break;
      case 4: d.parameters = params_text(r); break;
      case 5:
        if (r.take_null()) {
          d.maxRunSeconds.reset();
        } else {
          d.maxRunSeconds = read_unsigned(r, UINT64_MAX, "u64");
        }
        break;
    }
  }
  static void value(const Json& v, PipelineDoc& d, std::size_t i) {
    switch (i) {
      case 0: d.formatVersion = static_cast<std::uint32_t>(unsigned_value(v, UINT32_MAX, "u32")); break;
      case 1: d.nodes = records_value<PipelineNode>(v); break;
      case 2: d.edges = records_value<PipelineEdge>(v); break;
      case 3: d.resourcePool = str_value(v); break;
      case 4: d.parameters = params_value(v); break;
      case 5:
        if (v.is_null()) {
          d.maxRunSeconds.reset();
        } else {
          d.maxRunSeconds = unsigned_value(v, UINT64_MAX, "u64");
        }
        break;
    }
  }
};

}  // namespace

std::expected<PipelineDoc, std::string> parse_pipeline_doc(std::string_view text) {
  return json_internal::read_whole_text<PipelineDoc>(
      text, [](JsonTextReader& r) { return record_text<PipelineDoc>(r); });
}

std::expected<PipelineDoc, std::string> pipeline_doc_from_value(const Json& value) {
  try {
    return record_value<PipelineDoc>(value);
  } catch (const JsonReadError& e) {
    return std::unexpected(e.message);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<Column>, std::string> columns_from_value(const Json& value) {
  try {
    return records_value<Column>(value);
  } catch (const JsonReadError& e) {
    return std::unexpected(e.message);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string_view strip_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

std::expected<PipelineDoc, std::string> read_pipeline_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(EISDIR)));
  }
  // Bounded, and only from a regular file: a device or a named pipe at the path fails at once.
  auto text = read_pipeline_bytes(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  auto doc = parse_pipeline_doc(strip_bom(*text));
  if (!doc) return std::unexpected(fmt::format("parse {}: {}", path.string(), doc.error()));
  return doc;
}

std::vector<std::string_view> pipeline_document_keys() {
  return json_internal::record_keys<RecordRules<PipelineDoc>>();
}

std::vector<std::string_view> column_record_keys() { return json_internal::record_keys<RecordRules<Column>>(); }

std::vector<std::string_view> node_data_record_keys() {
  return json_internal::record_keys<RecordRules<NodeData>>();
}

}  // namespace sorbel
