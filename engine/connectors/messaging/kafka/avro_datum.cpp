#include "engine/connectors/messaging/kafka/avro_datum.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/base/json/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

enum class RegistryAvroKind { Null, Boolean, Int, Long, Float, Double, Bytes, String, Record, Enum, Array, Map, Union, Fixed };

struct RegistryAvroNode {
  RegistryAvroKind kind = RegistryAvroKind::Null;
  std::string name;                                // full name of a named type
  std::vector<std::pair<std::string, int>> fields;  // record: field name, node
  std::vector<std::string> symbols;                // enum
  std::vector<int> branches;                       // union
  int items = -1;                                  // array items, map values
  std::size_t size = 0;                            // fixed
  bool uuid = false;                               // logical type uuid on string or fixed(16)
};

struct AvroSchema::Impl {
  std::vector<RegistryAvroNode> nodes;
  int root = -1;
};

namespace {

// Deeper schemas or datums than this are refused: a recursive type lets a datum nest as deep
// as its bytes allow, and every level is a frame on the stage's thread.
constexpr int kAvroMaxDepth = 256;
// Items that take no bytes (null, an empty record) cannot be bounded by the bytes left.
constexpr std::uint64_t kAvroMaxZeroWidthItems = 1u << 20;

struct AvroSchemaParser {
  std::vector<RegistryAvroNode>& nodes;
  std::map<std::string, int> named;

  static std::optional<RegistryAvroKind> primitive(std::string_view name) {
    static const std::pair<std::string_view, RegistryAvroKind> kPrimitives[] = {
        {"null", RegistryAvroKind::Null},   {"boolean", RegistryAvroKind::Boolean}, {"int", RegistryAvroKind::Int},
        {"long", RegistryAvroKind::Long},   {"float", RegistryAvroKind::Float},     {"double", RegistryAvroKind::Double},
        {"bytes", RegistryAvroKind::Bytes}, {"string", RegistryAvroKind::String}};
    for (const auto& [text, kind] : kPrimitives)
      if (text == name) return kind;
    return std::nullopt;
  }

  int add(RegistryAvroNode node) {
    nodes.push_back(std::move(node));
    return static_cast<int>(nodes.size() - 1);
  }

  static std::string full_name(const Json& decl, const std::string& ns, std::string& own_ns) {
    std::string name = decl.value("name", std::string());
    if (name.find('.') != std::string::npos) {
      own_ns = name.substr(0, name.rfind('.'));
      return name;
    }
    auto it = decl.find("namespace");
    own_ns = it != decl.end() && it->is_string() ? it->get<std::string>() : ns;
    return own_ns.empty() ? name : own_ns + "." + name;
  }

  std::expected<int, std::string> reference(const std::string& name, const std::string& ns) {
    if (auto kind = primitive(name)) return add(RegistryAvroNode{.kind = *kind});
    if (name.find('.') == std::string::npos && !ns.empty())
      if (auto it = named.find(ns + "." + name); it != named.end()) return it->second;
    if (auto it = named.find(name); it != named.end()) return it->second;
    return std::unexpected(fmt::format("unknown type '{}'", name));
  }

  std::expected<int, std::string> declare(const Json& decl, const std::string& ns, RegistryAvroNode node,
                                          std::string& own_ns) {
    if (!decl.contains("name") || !decl["name"].is_string() || decl["name"].get<std::string>().empty())
      return std::unexpected(fmt::format("{} without a name", decl["type"].get<std::string>()));
    node.name = full_name(decl, ns, own_ns);
    if (named.contains(node.name)) return std::unexpected(fmt::format("the name '{}' is defined twice", node.name));
    int id = add(std::move(node));
    named[nodes[id].name] = id;
    return id;
  }

  std::expected<int, std::string> parse(const Json& decl, const std::string& ns, int depth) {
    if (depth > kAvroMaxDepth) return std::unexpected("the schema nests too deeply");
    if (decl.is_string()) return reference(decl.get<std::string>(), ns);
    if (decl.is_array()) {
      if (decl.empty()) return std::unexpected("a union without branches");
      std::vector<int> branches;
      for (const Json& b : decl) {
        if (b.is_array()) return std::unexpected("a union directly inside a union");
        auto id = parse(b, ns, depth + 1);
        if (!id) return id;
        branches.push_back(*id);
      }
      return add(RegistryAvroNode{.kind = RegistryAvroKind::Union, .branches = std::move(branches)});
    }
    if (!decl.is_object()) return std::unexpected(fmt::format("'{}' is not a type", json_to_compact(decl)));
    auto type_it = decl.find("type");
    if (type_it == decl.end()) return std::unexpected("a type declaration without \"type\"");
    if (!type_it->is_string()) return parse(*type_it, ns, depth + 1);
    const std::string type = type_it->get<std::string>();
    const std::string logical = decl.contains("logicalType") && decl["logicalType"].is_string()
                                    ? decl["logicalType"].get<std::string>()
                                    : std::string();
    std::string own_ns;
    if (type == "record" || type == "error") {
      auto id = declare(decl, ns, RegistryAvroNode{.kind = RegistryAvroKind::Record}, own_ns);
      if (!id) return id;
      auto fields_it = decl.find("fields");
      if (fields_it == decl.end() || !fields_it->is_array())
        return std::unexpected(fmt::format("record '{}' has no \"fields\" array", nodes[*id].name));
      for (const Json& f : *fields_it) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("type"))
          return std::unexpected(fmt::format("record '{}' has a field without a name or type", nodes[*id].name));
        auto field_type = parse(f["type"], own_ns, depth + 1);
        if (!field_type) return field_type;
        nodes[*id].fields.emplace_back(f["name"].get<std::string>(), *field_type);
      }
      return id;
    }
    if (type == "enum") {
      auto symbols_it = decl.find("symbols");
      RegistryAvroNode node{.kind = RegistryAvroKind::Enum};
      if (symbols_it == decl.end() || !symbols_it->is_array())
        return std::unexpected("enum without a \"symbols\" array");
      for (const Json& s : *symbols_it) {
        if (!s.is_string()) return std::unexpected("enum symbol that is not a string");
        node.symbols.push_back(s.get<std::string>());
      }
      return declare(decl, ns, std::move(node), own_ns);
    }
    if (type == "fixed") {
      auto size_it = decl.find("size");
      if (size_it == decl.end() || !size_it->is_number_unsigned())
        return std::unexpected("fixed without a whole \"size\" of 0 or more");
      RegistryAvroNode node{.kind = RegistryAvroKind::Fixed, .size = size_it->get<std::size_t>()};
      node.uuid = logical == "uuid" && node.size == 16;
      return declare(decl, ns, std::move(node), own_ns);
    }
    if (type == "array" || type == "map") {
      auto inner = decl.find(type == "array" ? "items" : "values");
      if (inner == decl.end()) return std::unexpected(fmt::format("{} without \"{}\"", type, type == "array" ? "items" : "values"));
      auto id = parse(*inner, ns, depth + 1);
      if (!id) return id;
      return add(RegistryAvroNode{.kind = type == "array" ? RegistryAvroKind::Array : RegistryAvroKind::Map, .items = *id});
    }
    if (auto kind = primitive(type)) return add(RegistryAvroNode{.kind = *kind, .uuid = logical == "uuid" && *kind == RegistryAvroKind::String});
    return reference(type, ns);
  }
};

// Reads one datum; a value JSON cannot carry is remembered and reported only when the whole
// datum decoded, so that damaged bytes always read as a decoding error.
struct AvroDatumReader {
  const std::vector<RegistryAvroNode>& nodes;
  const unsigned char* pos;
  const unsigned char* end;
  std::optional<std::string> not_json;
  std::vector<int> min_size_memo;

  std::size_t left() const { return static_cast<std::size_t>(end - pos); }

  std::expected<std::int64_t, std::string> read_long() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos == end) return std::unexpected("the data ends inside a number");
      const unsigned char b = *pos++;
      if (shift == 63 && (b & 0x7E) != 0) return std::unexpected("a number longer than 64 bits");
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
    }
    return std::unexpected("a number longer than 64 bits");
  }

  std::expected<std::int32_t, std::string> read_int() {
    auto v = read_long();
    if (!v) return std::unexpected(v.error());
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(fmt::format("int value {} is out of range", *v));
    return static_cast<std::int32_t>(*v);
  }

  std::expected<std::string_view, std::string> read_raw(std::size_t n) {
    if (n > left()) return std::unexpected(fmt::format("{} bytes claimed but only {} left", n, left()));
    std::string_view out(reinterpret_cast<const char*>(pos), n);
    pos += n;
    return out;
  }

  std::expected<std::string_view, std::string> read_length_prefixed() {
    auto n = read_long();
    if (!n) return std::unexpected(n.error());
    if (*n < 0) return std::unexpected(fmt::format("negative length {}", *n));
    return read_raw(static_cast<std::uint64_t>(*n));
  }

  std::expected<std::string, std::string> read_string() {
    auto raw = read_length_prefixed();
    if (!raw) return std::unexpected(raw.error());
    if (!is_valid_utf8(*raw)) return std::unexpected("a string that is not valid UTF-8");
    return std::string(*raw);
  }

  // The fewest bytes a value of the node takes; 0 for types that may take none.
  int min_size(int id) {
    if (min_size_memo.empty()) min_size_memo.assign(nodes.size(), -1);
    if (min_size_memo[id] >= 0) return min_size_memo[id];
    min_size_memo[id] = 0;  // a recursive reference counts as none while it is being worked out
    const RegistryAvroNode& n = nodes[id];
    int size = 0;
    switch (n.kind) {
      case RegistryAvroKind::Null: size = 0; break;
      case RegistryAvroKind::Float: size = 4; break;
      case RegistryAvroKind::Double: size = 8; break;
      case RegistryAvroKind::Fixed: size = static_cast<int>(std::min<std::size_t>(n.size, 1 << 20)); break;
      case RegistryAvroKind::Record:
        for (const auto& f : n.fields) size = std::min(size + min_size(f.second), 1 << 20);
        break;
      default: size = 1; break;
    }
    return min_size_memo[id] = size;
  }

  static Json byte_array(std::string_view raw) {
    Json out = Json::array();
    for (unsigned char c : raw) out.push_back(static_cast<unsigned>(c));
    return out;
  }

  static std::optional<std::string> uuid_text(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const char c = out[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return std::nullopt;
      } else if (std::isxdigit(static_cast<unsigned char>(c))) {
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  std::expected<Json, std::string> read_blocks(int items, bool map, int depth) {
    Json out = Json::array();
    // Map entries go straight into the object's storage, with our own index for repeated keys
    // (the last one wins): inserting through the ordered object looks every key up linearly.
    Json::object_t entries;
    std::unordered_map<std::string, std::size_t> entry_index;
    const int item_min = min_size(items) + (map ? 1 : 0);
    std::uint64_t total = 0;
    for (;;) {
      auto count = read_long();
      if (!count) return std::unexpected(count.error());
      if (*count == 0) return map ? Json(std::move(entries)) : std::move(out);
      std::uint64_t n;
      if (*count < 0) {
        if (*count == std::numeric_limits<std::int64_t>::min()) return std::unexpected("an item count out of range");
        n = static_cast<std::uint64_t>(-*count);
        auto block_bytes = read_long();
        if (!block_bytes) return std::unexpected(block_bytes.error());
        if (*block_bytes < 0) return std::unexpected(fmt::format("negative block size {}", *block_bytes));
      } else {
        n = static_cast<std::uint64_t>(*count);
      }
      total += n;
      if (item_min > 0 ? n > left() / static_cast<std::uint64_t>(item_min) : total > kAvroMaxZeroWidthItems)
        return std::unexpected(fmt::format("{} items claimed but only {} bytes left", n, left()));
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string key;
        if (map) {
          auto k = read_string();
          if (!k) return std::unexpected(k.error());
          key = std::move(*k);
        }
        auto v = read(items, depth + 1);
        if (!v) return v;
        if (map) {
          auto [at, fresh] = entry_index.try_emplace(key, entries.size());
          if (fresh)
            entries.Json::object_t::Container::emplace_back(std::move(key), std::move(*v));
          else
            entries.Json::object_t::Container::operator[](at->second).second = std::move(*v);
        } else
          out.push_back(std::move(*v));
      }
    }
  }

  std::expected<Json, std::string> read(int id, int depth) {
    if (depth > kAvroMaxDepth) return std::unexpected("the datum nests too deeply");
    const RegistryAvroNode& n = nodes[id];
    switch (n.kind) {
      case RegistryAvroKind::Null: return Json(nullptr);
      case RegistryAvroKind::Boolean: {
        auto raw = read_raw(1);
        if (!raw) return std::unexpected(raw.error());
        if ((*raw)[0] != 0 && (*raw)[0] != 1) return std::unexpected("a boolean that is neither 0 nor 1");
        return Json((*raw)[0] == 1);
      }
      case RegistryAvroKind::Int: {
        auto v = read_int();
        if (!v) return std::unexpected(v.error());
        return Json(*v);
      }
      case RegistryAvroKind::Long: {
        auto v = read_long();
        if (!v) return std::unexpected(v.error());
        return Json(*v);
      }
      case RegistryAvroKind::Float:
      case RegistryAvroKind::Double: {
        const bool is_float = n.kind == RegistryAvroKind::Float;
        auto raw = read_raw(is_float ? 4 : 8);
        if (!raw) return std::unexpected(raw.error());
        double value;
        if (is_float) {
          std::uint32_t bits = 0;
          for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>((*raw)[i]);
          float f;
          std::memcpy(&f, &bits, 4);
          value = f;
        } else {
          std::uint64_t bits = 0;
          for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>((*raw)[i]);
          std::memcpy(&value, &bits, 8);
        }
        if (!std::isfinite(value)) {
          if (!not_json)
            not_json = fmt::format("{} value {} has no JSON form", is_float ? "float" : "double",
                                   std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity"));
          return Json(nullptr);
        }
        return Json(value);
      }
      case RegistryAvroKind::Bytes: {
        auto raw = read_length_prefixed();
        if (!raw) return std::unexpected(raw.error());
        return byte_array(*raw);
      }
      case RegistryAvroKind::String: {
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        if (n.uuid) {
          auto u = uuid_text(*s);
          if (!u) return std::unexpected(fmt::format("'{}' is not a UUID", utf8_prefix(*s, 64)));
          return Json(*u);
        }
        return Json(std::move(*s));
      }
      case RegistryAvroKind::Fixed: {
        auto raw = read_raw(n.size);
        if (!raw) return std::unexpected(raw.error());
        if (n.uuid) {
          std::string hex;
          for (std::size_t i = 0; i < raw->size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
            hex += fmt::format("{:02x}", static_cast<unsigned char>((*raw)[i]));
          }
          return Json(hex);
        }
        return byte_array(*raw);
      }
      case RegistryAvroKind::Enum: {
        auto index = read_int();
        if (!index) return std::unexpected(index.error());
        if (*index < 0 || static_cast<std::size_t>(*index) >= n.symbols.size())
          return std::unexpected(fmt::format("enum index {} is out of range for '{}'", *index, n.name));
        return Json(n.symbols[*index]);
      }
      case RegistryAvroKind::Union: {
        auto index = read_long();
        if (!index) return std::unexpected(index.error());
        if (*index < 0 || static_cast<std::uint64_t>(*index) >= n.branches.size())
          return std::unexpected(fmt::format("union branch {} is out of range", *index));
        return read(n.branches[static_cast<std::size_t>(*index)], depth + 1);
      }
      case RegistryAvroKind::Array: return read_blocks(n.items, false, depth);
      case RegistryAvroKind::Map: return read_blocks(n.items, true, depth);
      case RegistryAvroKind::Record: {
        Json out = Json::object();
        for (const auto& [name, field] : n.fields) {
          auto v = read(field, depth + 1);
          if (!v) return v;
          out[name] = std::move(*v);
        }
        return out;
      }
    }
    return std::unexpected("unknown node");
  }
};

}  // namespace

std::expected<AvroSchema, std::string> AvroSchema::parse(std::string_view json_text) {
  auto decl = parse_json_text(json_text, kAvroMaxDepth);
  if (!decl) return std::unexpected(decl.error());
  auto impl = std::make_shared<Impl>();
  AvroSchemaParser parser{impl->nodes, {}};
  try {
    auto root = parser.parse(*decl, "", 0);
    if (!root) return std::unexpected(root.error());
    impl->root = *root;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(e.what());
  }
  return AvroSchema(std::move(impl));
}

std::expected<Json, AvroDatumError> decode_avro_datum(const AvroSchema& schema, std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  AvroDatumReader reader{schema.impl().nodes, data, data + bytes.size(), std::nullopt, {}};
  auto value = reader.read(schema.impl().root, 0);
  if (!value) return std::unexpected(AvroDatumError{AvroDatumError::Step::Decode, std::move(value.error())});
  if (reader.not_json) return std::unexpected(AvroDatumError{AvroDatumError::Step::ValueToJson, *reader.not_json});
  return std::move(*value);
}

}  // namespace sorbel
